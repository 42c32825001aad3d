#include "pool/helper_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "pool/pool_plan.hpp"
#include "pool/thread_stacks.hpp"
#include "support/thread_state.hpp"

namespace {

using Rung = HelperThreads::Rung;
using Start = HelperThreads::Start;

// How long a sleep may take at most: never reached unless a ring is lost,
// so that a lost ring fails the test rather than hanging it.
constexpr auto waitAtMost = std::chrono::seconds(60);

void* ends(void*) { return nullptr; }

// A helper on the sleeping list is rung once, by whoever takes it first:
// wakeOne (to search) or wakeAll (to look), before it sleeps or once it
// sleeps, and sleep() returns what it was rung with; or by itself, when it
// found work (cancelSleep), after which nobody can ring it.
TEST(HelperThreads, SleepCancelAndRing) {
    struct Case {
        const char* what;
        std::function<bool(HelperThreads&)> ring;  // null: the helper cancels
        bool asleepFirst;
        Rung rung;
    };
    const auto one = [](HelperThreads& t) { return t.wakeOne(); };
    const auto all = [](HelperThreads& t) {
        t.wakeAll();
        return true;
    };
    const Case cases[] = {
        {"wakeOne before it sleeps", one, false, Rung::toSearch},
        {"wakeOne once it sleeps", one, true, Rung::toSearch},
        {"wakeAll before it sleeps", all, false, Rung::toLook},
        {"wakeAll once it sleeps", all, true, Rung::toLook},
        {"the helper found work", nullptr, false, Rung::none},
    };
    for (const Case& c : cases) {
        HelperThreads threads(1, 2);
        threads.reserve();
        HelperThreads::Bell& bell = threads.bell(threads.numberOfNewHelper());
        threads.goingToSleep(bell);
        EXPECT_EQ(threads.sleepers(), 1u) << c.what;
        if (!c.ring) {
            EXPECT_TRUE(threads.cancelSleep(bell)) << c.what;
            EXPECT_EQ(threads.sleepers(), 0u) << c.what;
            EXPECT_FALSE(threads.wakeOne()) << c.what << ": rang a helper that cancelled";
            EXPECT_FALSE(threads.cancelSleep(bell)) << c.what;
            continue;
        }
        std::atomic<long> tid{0};
        std::future<Rung> sleeping;
        if (c.asleepFirst) {
            sleeping = std::async(std::launch::async, [&] {
                tid.store(e2e::threadId());
                return HelperThreads::sleep(bell);
            });
            while (tid.load() == 0) std::this_thread::yield();
            EXPECT_TRUE(e2e::awaitAsleep(tid.load(),
                                         [&] {
                                             return sleeping.wait_for(std::chrono::seconds(0)) ==
                                                    std::future_status::ready;
                                         }))
                << c.what << ": woke before it was rung";
        }
        EXPECT_TRUE(c.ring(threads)) << c.what;
        EXPECT_EQ(threads.sleepers(), 0u) << c.what;
        EXPECT_FALSE(threads.cancelSleep(bell)) << c.what << ": cancelled once rung";
        if (!c.asleepFirst) {
            sleeping = std::async(std::launch::async, [&] { return HelperThreads::sleep(bell); });
        }
        if (sleeping.wait_for(waitAtMost) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the ring was lost";
            bell.rung.set(static_cast<unsigned>(Rung::toLook));  // so that the test ends
        }
        EXPECT_EQ(sleeping.get(), c.rung) << c.what;
    }
}

// wakeOne rings one sleeper at a time, each once, and says when none is
// left; the others stay on the list until rung.
TEST(HelperThreads, WakeOneRingsOneAtATime) {
    HelperThreads threads(3, 3);
    threads.reserve();
    HelperThreads::Bell* bells[3];
    for (HelperThreads::Bell*& bell : bells) {
        bell = &threads.bell(threads.numberOfNewHelper());
        threads.goingToSleep(*bell);
    }
    EXPECT_EQ(threads.sleepers(), 3u);
    EXPECT_TRUE(threads.wakeOne());
    EXPECT_EQ(threads.sleepers(), 2u);
    int rung = 0;
    for (HelperThreads::Bell* bell : bells) {
        if (threads.cancelSleep(*bell)) continue;
        ++rung;
        auto sleeping = std::async(std::launch::async, [&] { return HelperThreads::sleep(*bell); });
        if (sleeping.wait_for(waitAtMost) != std::future_status::ready) {
            ADD_FAILURE() << "the ring was lost";
            bell->rung.set(static_cast<unsigned>(Rung::toLook));  // so that the test ends
        }
        EXPECT_EQ(sleeping.get(), Rung::toSearch);
    }
    EXPECT_EQ(rung, 1);
    EXPECT_EQ(threads.sleepers(), 0u);
    EXPECT_FALSE(threads.wakeOne());
}

// Whether the walk's thread starts one more helper: only with directories
// queued, none asleep (one being woken is as good as busy), fewer than the
// most running and none refused; one of those planned until they all run,
// past them one for every waitsPerAddedHelper listings that waited, the
// waits then taken up.
TEST(HelperThreads, ClaimStartRules) {
    struct Case {
        const char* what;
        unsigned planned, most, started, asleep, waits;
        bool queued, refused;
        Start start;
        Start next;  // asked again at once
    };
    constexpr unsigned w = waitsPerAddedHelper;
    const Case cases[] = {
        {"nothing queued", 2, 4, 0, 0, w, false, false, Start::none, Start::none},
        {"none running", 2, 4, 0, 0, 0, true, false, Start::planned, Start::planned},
        {"fewer than planned", 2, 4, 1, 0, 0, true, false, Start::planned, Start::planned},
        {"a helper asleep", 2, 4, 1, 1, w, true, false, Start::none, Start::none},
        {"planned all run, too few waits", 2, 4, 2, 0, w - 1, true, false, Start::none,
         Start::none},
        {"planned all run, listings waited", 2, 4, 2, 0, w, true, false, Start::forWaits,
         Start::none},
        {"the most run", 2, 3, 3, 0, w, true, false, Start::none, Start::none},
        {"a thread refused", 2, 4, 0, 0, w, true, true, Start::none, Start::none},
    };
    for (const Case& c : cases) {
        HelperThreads threads(c.planned, c.most);
        threads.reserve();
        if (c.refused) threads.refuse();
        for (unsigned k = 0; k < c.started; ++k) threads.start(&ends, nullptr, helperStackBytes);
        ASSERT_EQ(threads.running(), c.refused ? 0u : c.started) << c.what;
        for (unsigned k = 0; k < c.asleep; ++k) {
            threads.goingToSleep(threads.bell(threads.numberOfNewHelper()));
        }
        for (unsigned k = 0; k < c.waits; ++k) threads.listingWaited();
        EXPECT_EQ(threads.claimStart(c.queued), c.start) << c.what;
        EXPECT_EQ(threads.claimStart(c.queued), c.next) << c.what << ", asked again";
        threads.wakeAll();
        threads.joinAll();
    }
}

// startPlanned starts those planned, no more; the rest only by start(),
// within the most reserved.
TEST(HelperThreads, StartsThePlannedThenUpToTheMost) {
    HelperThreads threads(2, 3);
    threads.reserve();
    threads.startPlanned(&ends, nullptr, helperStackBytes);
    EXPECT_EQ(threads.running(), 2u);
    threads.start(&ends, nullptr, helperStackBytes);
    threads.start(&ends, nullptr, helperStackBytes);
    EXPECT_EQ(threads.running(), 3u);
    threads.joinAll();
}

}  // namespace
