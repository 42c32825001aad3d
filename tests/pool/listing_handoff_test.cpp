#include "pool/listing_handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_state.hpp"

namespace {

// A hand-off made just as the walk's thread gives up watching it and goes
// to sleep, over and over, by a helper whose last stores before finish()
// are to cache lines the walk's thread holds, as a helper's are when it
// writes the listing: its store of the state then reaches the walk's
// thread late, and a wake that read the count of sleepers before that
// store was seen would be lost. A watcher that finds the walk's thread
// asleep on a hand-off already finished, time and again, counts the wake
// lost and wakes it.
TEST(ListingHandoff, MadeAsTheWalkGoesToSleepWakesIt) {
    constexpr long handoffs = 50000;
    constexpr int lines = 32;
    struct alignas(64) Line {
        std::int64_t value = 0;
    };
    std::vector<ListingHandoff> handoffs_(handoffs);
    std::vector<Line> shared(lines);
    std::atomic<long> asked{-1};
    std::atomic<long> taken{-1};
    std::atomic<long> walkTid{0};
    std::atomic<bool> stop{false};
    std::atomic<long> lost{0};

    std::thread helper([&] {
        std::mt19937 random(7);
        for (long i = 0; i < handoffs; ++i) {
            ASSERT_TRUE(handoffs_[i].claimForHelper());
            while (asked.load(std::memory_order_acquire) < i) std::this_thread::yield();
            // Around the end of the walk's watch, give or take.
            const auto when = std::chrono::steady_clock::now() + ListingHandoff::awaitSpin -
                              std::chrono::microseconds(5) +
                              std::chrono::nanoseconds(random() % 10000);
            while (std::chrono::steady_clock::now() < when) {
            }
            for (Line& line : shared) line.value = i;
            handoffs_[i].finish(true);
        }
    });
    std::thread watcher([&] {
        int seen = 0;
        long at = -2;
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const long next = taken.load() + 1;
            if (next >= handoffs) break;
            const ListingHandoff& handoff = handoffs_[next];
            if (next == at && !handoff.making() && !handoff.queued() &&
                e2e::asleepInFutex(walkTid.load())) {
                if (++seen == 25) {
                    ++lost;
                    handoffs_[next].finish(true);  // wakes it, so the test ends
                    seen = 0;
                }
            } else {
                seen = 0;
                at = next;
            }
        }
    });

    walkTid.store(e2e::threadId());
    std::int64_t sum = 0;
    for (long i = 0; i < handoffs; ++i) {
        for (const Line& line : shared) sum += line.value;  // the lines come back to this thread
        while (!handoffs_[i].making()) std::this_thread::yield();
        asked.store(i, std::memory_order_release);
        EXPECT_TRUE(handoffs_[i].await());
        taken.store(i);
    }
    stop.store(true);
    helper.join();
    watcher.join();
    EXPECT_EQ(lost.load(), 0) << "the walk's thread slept on a finished hand-off (sum " << sum
                              << ")";
}

// The one-shot moves: whoever claims first has it; await() returns at once
// once it is final.
TEST(ListingHandoff, ClaimsAreOneShotAndTheOutcomeIsFinal) {
    ListingHandoff walkFirst;
    EXPECT_TRUE(walkFirst.claimForWalk());
    EXPECT_FALSE(walkFirst.claimForHelper());
    EXPECT_FALSE(walkFirst.await()) << "claimed by the walk: the walk makes it";

    ListingHandoff made;
    EXPECT_TRUE(made.claimForHelper());
    EXPECT_FALSE(made.claimForWalk());
    EXPECT_TRUE(made.making());
    made.finish(true);
    EXPECT_TRUE(made.await());

    ListingHandoff failed;
    EXPECT_TRUE(failed.claimForHelper());
    failed.finish(false);
    EXPECT_FALSE(failed.await()) << "a helper that could not make it leaves it to the walk";
}

// The walk's thread and a helper claiming at once, released together over
// and over: exactly one has it, and the other's outcome follows (the walk
// waits for the helper's, or the helper moves on).
TEST(ListingHandoff, ClaimedAtOnceExactlyOneHasIt) {
    constexpr int rounds = 2000;
    std::vector<ListingHandoff> handoffs(rounds);
    std::vector<char> walkHad(rounds), helperHad(rounds);
    std::barrier together(2);
    std::thread helper([&] {
        for (int i = 0; i < rounds; ++i) {
            together.arrive_and_wait();
            helperHad[i] = handoffs[i].claimForHelper();
            if (helperHad[i]) handoffs[i].finish(true);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        together.arrive_and_wait();
        walkHad[i] = handoffs[i].claimForWalk();
        if (!walkHad[i]) {
            EXPECT_TRUE(handoffs[i].await()) << i;
        }
    }
    helper.join();
    for (int i = 0; i < rounds; ++i) {
        ASSERT_NE(walkHad[i] != 0, helperHad[i] != 0) << "round " << i;
    }
}

// However the helper's finish() meets the walk's await(), the walk gets
// its outcome: finished before it asks, finished as it begins to watch
// (while it spins, as often as not), or finished once it sleeps (as the
// kernel shows it).
TEST(ListingHandoff, FinishReachesTheWalkWhereverItWaits) {
    enum class When { beforeAwait, asItAwaits, onceAsleep };
    const struct {
        const char* what;
        When when;
    } whens[] = {{"before it awaits", When::beforeAwait},
                 {"as it begins to await", When::asItAwaits},
                 {"once it sleeps", When::onceAsleep}};
    for (const auto& w : whens) {
        for (const bool made : {true, false}) {
            const std::string what = std::string(w.what) + (made ? ", made" : ", failed");
            ListingHandoff handoff;
            ASSERT_TRUE(handoff.claimForHelper());
            if (w.when == When::beforeAwait) handoff.finish(made);
            std::atomic<long> tid{0};
            auto walk = std::async(std::launch::async, [&] {
                EXPECT_FALSE(handoff.claimForWalk());
                tid.store(e2e::threadId());
                return handoff.await();
            });
            while (tid.load() == 0) std::this_thread::yield();
            if (w.when == When::onceAsleep) {
                EXPECT_TRUE(e2e::awaitAsleep(tid.load(),
                                             [&] {
                                                 return walk.wait_for(std::chrono::seconds(0)) ==
                                                        std::future_status::ready;
                                             }))
                    << what << ": await() returned before the listing was finished";
            }
            if (w.when != When::beforeAwait) handoff.finish(made);
            if (walk.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << what << ": the walk's thread was not woken";
                handoff.finish(made);  // so that the test ends
            }
            EXPECT_EQ(walk.get(), made) << what;
        }
    }
}

}  // namespace
