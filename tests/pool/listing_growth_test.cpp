#include "pool/listing_growth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "pool/request_lanes.hpp"
#include "pool/work_policy.hpp"
#include "support/thread_state.hpp"
#include "sys/mutex.hpp"

namespace {

// How long a wait for room may take at most: never reached unless a wake
// is lost, so that a lost wake fails the test rather than hanging it.
constexpr auto waitAtMost = std::chrono::seconds(60);

// Tells of the growth about to wait for room, and runs `atWait` there, on
// the growth's thread, before the wait begins.
class WaitProbe final : public PoolProbe {
public:
    void helperWaits(const std::string& path) override {
        waited = path;
        if (atWait) atWait();
    }
    std::string waited;
    std::function<void()> atWait;
};

// The parts of a pool a growth is counted with, at a cap of `cap` bytes
// (no room beside it for the listings being made).
struct Pool {
    explicit Pool(std::size_t cap) : cap(cap, 0) {}
    ListingGrowth::Pool parts() { return {cap, counters, ranges, work, &probe}; }
    // Whether `bytes` more fit under the cap now (counted for a moment).
    bool fits(std::size_t bytes) {
        std::size_t counted = 0;
        if (cap.count(counted, bytes, false) == 0) return false;
        cap.release(counted);
        return true;
    }

    ByteCap cap;
    PoolCounters counters;
    Mutex lock;
    std::condition_variable done;
    QueryRanges ranges{lock, done};
    PoolPause pause{lock, done};
    RequestLanes lanes;
    WorkPolicy work{lanes, ranges, cap, pause, counters, 0};
    WaitProbe probe;
};

using End = std::function<void(Pool&, PoolSlot&, std::size_t& made)>;

// A listing growing past the cap waits for room only when the walk's takes
// of the listings made can make it, and is then let go by a take (room: it
// counts), by the walk marking it awaited (it counts past the cap) or by a
// halt (given up); whether the wait's end comes before it sleeps or once it
// sleeps. Held by another listing being made, which the walk may not free
// until it gets there, it is given up at once. One the walk waits for
// passes the cap without waiting.
TEST(ListingGrowth, GrowthAgainstTheCap) {
    constexpr std::size_t cap = 1000;
    const End taken = [](Pool& pool, PoolSlot&, std::size_t& made) { pool.cap.taken(made); };
    const End awaited = [](Pool& pool, PoolSlot& slot, std::size_t&) {
        slot.handoff.markAwaited();
        pool.cap.wake();
    };
    const End halted = [](Pool& pool, PoolSlot&, std::size_t&) { pool.cap.halt(true); };
    struct Case {
        const char* what;
        std::size_t made;   // held by a listing made, which the walk's take frees
        std::size_t other;  // held by another listing being made
        bool awaitedBefore;
        std::size_t bytes;  // the growth asked for
        End end;            // of its wait; null: it must not wait
        bool onceAsleep;    // the end comes from the walk once the growth sleeps
        bool allowed;
    };
    const Case cases[] = {
        {"fits", 500, 0, false, 400, nullptr, false, true},
        {"room from a take, before it sleeps", 500, 0, false, 600, taken, false, true},
        {"room from a take, once it sleeps", 500, 0, false, 600, taken, true, true},
        {"marked awaited as it waits", 500, 0, false, 600, awaited, false, true},
        {"marked awaited once it sleeps", 500, 0, false, 600, awaited, true, true},
        {"halted as it waits", 500, 0, false, 600, halted, false, false},
        {"halted once it sleeps", 500, 0, false, 600, halted, true, false},
        {"held by another being made", 0, 500, false, 600, nullptr, false, false},
        {"past the cap even alone", 0, 0, false, cap + 1, nullptr, false, false},
        {"awaited from the start", 500, 0, true, 600, nullptr, false, true},
    };
    for (const Case& c : cases) {
        Pool pool(cap);
        std::size_t made = 0, other = 0;
        if (c.made != 0) {
            ASSERT_NE(pool.cap.count(made, c.made, false), 0u);
        }
        pool.cap.made(made);
        if (c.other != 0) {
            ASSERT_NE(pool.cap.count(other, c.other, false), 0u);
        }
        PoolSlot slot;
        slot.path = "growing";
        if (c.awaitedBefore) slot.handoff.markAwaited();
        ListingGrowth growth(pool.parts(), nullptr);
        growth.start(slot);
        if (c.end && !c.onceAsleep) pool.probe.atWait = [&] { c.end(pool, slot, made); };
        std::atomic<long> tid{0};
        auto allowing = std::async(std::launch::async, [&] {
            tid.store(e2e::threadId());
            return growth.allow(c.bytes);
        });
        const auto returned = [&] {
            return allowing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (c.end && c.onceAsleep) {
            while (tid.load() == 0) std::this_thread::yield();
            EXPECT_TRUE(e2e::awaitAsleep(tid.load(), returned)) << c.what << ": did not wait";
            c.end(pool, slot, made);
        }
        if (allowing.wait_for(waitAtMost) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the wait for room did not end";
            pool.cap.halt(true);  // so that the test ends
        }
        EXPECT_EQ(allowing.get(), c.allowed) << c.what;
        EXPECT_EQ(growth.waitedForRoom(), c.end != nullptr) << c.what;
        EXPECT_EQ(pool.probe.waited, c.end ? "growing" : "") << c.what;
        if (c.allowed) {
            EXPECT_GE(pool.counters.snapshot(0).peakBytesAhead, c.bytes) << c.what;
        }
    }
}

// Once had, a listing is held as made (counted in full until the walk
// takes it) when it was made whole and fits, or the walk waits for it;
// otherwise what was counted of it is given back.
TEST(ListingGrowth, FinishHoldsTheListingMadeOrGivesItBack) {
    // A listing of `size` bytes.
    const auto listingOf = [](Listing& listing) { listing.names.reserve(4096); };
    Listing sized;
    listingOf(sized);
    const std::size_t size = sized.bytes();
    struct Case {
        const char* what;
        bool made;
        bool shortage;
        bool givenUp;
        std::size_t cap;
        bool awaited;
        bool held;
    };
    const Case cases[] = {
        {"made", true, false, false, 2 * size, false, true},
        {"not made", false, false, false, 2 * size, false, false},
        {"short of descriptors", true, true, false, 2 * size, false, false},
        {"given up as it grew", true, false, true, 2 * size, false, false},
        {"past the cap", true, false, false, size / 2, false, false},
        {"past the cap, awaited", true, false, false, size / 2, true, true},
    };
    for (const Case& c : cases) {
        Pool pool(c.cap);
        PoolSlot slot;
        if (c.awaited) slot.handoff.markAwaited();
        ListingGrowth growth(pool.parts(), nullptr);
        growth.start(slot);
        ASSERT_TRUE(growth.allow(c.cap / 4)) << c.what;  // counted as it grew
        Listing listing;
        listingOf(listing);
        ASSERT_EQ(listing.bytes(), size) << c.what;
        listing.descriptorShortage = c.shortage;
        listing.givenUp = c.givenUp;
        std::size_t bytes = 1;
        EXPECT_EQ(growth.finish(c.made, listing, bytes), c.held) << c.what;
        const PoolStatistics figures = pool.counters.snapshot(0);
        EXPECT_EQ(figures.listingsMade, c.held ? 1u : 0u) << c.what;
        EXPECT_EQ(figures.listingsGivenUp, c.held ? 0u : 1u) << c.what;
        if (c.held) {
            EXPECT_EQ(bytes, listing.bytes()) << c.what;
            EXPECT_FALSE(pool.fits(c.cap - bytes + 1)) << c.what << ": not held";
            // Made: the walk's take gives it all back.
            EXPECT_TRUE(pool.cap.roomFromTakes(0, c.cap)) << c.what << ": not held as made";
            pool.cap.taken(bytes);
        } else {
            EXPECT_EQ(bytes, 0u) << c.what;
        }
        EXPECT_TRUE(pool.fits(c.cap)) << c.what << ": what was counted is still held";
    }
}

}  // namespace
