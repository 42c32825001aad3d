#include "pool/helper_wakes.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <memory>

#include "sys/mutex.hpp"

namespace {

// Three helpers asleep (their bells on the sleeping list, no thread behind
// them: a wake only rings a bell), and the pool's lanes, ranges and cap.
struct Pool {
    explicit Pool(std::size_t capBytes = 1 << 20) : cap(capBytes, 0) {
        threads.reserve();
        lanes.reserve(helpers);
        for (unsigned k = 0; k < helpers; ++k) threads.goingToSleep(threads.bell(k));
    }
    void queue() { lanes.push(0, {std::make_shared<PoolSlot>()}, nullptr); }
    void claim() {
        bool fromHelper = false;
        lanes.take(1, fromHelper);
    }
    unsigned woken() const { return helpers - threads.sleepers(); }

    static constexpr unsigned helpers = 3;
    HelperThreads threads{helpers, helpers};
    RequestLanes lanes;
    Mutex lock;
    std::condition_variable done;
    QueryRanges ranges{lock, done};
    ByteCap cap;
    PoolCounters counters;
    HelperWakes wakes{threads, lanes, ranges, cap, counters};
};

// A helper is woken only for a directory no helper already woken is on its
// way to take.
TEST(HelperWakes, NobodyIsWokenForWorkAWokenHelperIsOnItsWayToTake) {
    Pool pool;
    pool.queue();
    pool.wakes.wake(false);
    pool.wakes.wake(false);
    EXPECT_EQ(pool.woken(), 1u) << "two woken for one directory";
    pool.queue();
    pool.wakes.wake(false);
    EXPECT_EQ(pool.woken(), 2u);
}

// A helper looking again before it sleeps counts as one on its way: the
// directory queued meanwhile rings nobody, the next one a sleeper; each
// ring is counted.
TEST(HelperWakes, AHelperLookingBeforeItSleepsIsOnItsWayToTheNextDirectory) {
    Pool pool;
    pool.wakes.startsSearching();
    pool.queue();
    pool.wakes.wake(false);
    EXPECT_EQ(pool.woken(), 0u) << "rung for a directory the looking helper takes";
    pool.queue();
    pool.wakes.wake(false);
    EXPECT_EQ(pool.woken(), 1u);
    EXPECT_EQ(pool.counters.snapshot(0).helpersRung, 1u);
    bool searching = true;  // the looking helper, having found the first
    pool.claim();
    pool.wakes.looked(searching, false, true);
    EXPECT_EQ(pool.woken(), 1u) << "the other directory has a helper on its way";
}

// A woken helper that found work passes the wake on while work is left
// that nobody is looking for, and not once there is none.
TEST(HelperWakes, AWokenHelperPassesTheWakeOnWhileWorkIsLeft) {
    Pool pool;
    pool.queue();
    pool.wakes.wake(false);
    pool.queue();  // by one that woke nobody for it (a helper going on, say)
    bool searching = true;
    pool.claim();
    pool.wakes.looked(searching, false, true);
    EXPECT_FALSE(searching) << "done looking";
    EXPECT_EQ(pool.woken(), 2u) << "one left, nobody looking for it";
    searching = true;
    pool.claim();
    pool.wakes.looked(searching, false, true);
    EXPECT_EQ(pool.woken(), 2u) << "nothing left";
}

// Past the cap nobody is woken for listings; a range of queries is worth
// any sleeper, whatever the cap and however many are looking.
TEST(HelperWakes, PastTheCapOnlyRangesWakeAHelper) {
    Pool pool(0);
    pool.queue();
    pool.wakes.wake(false);
    EXPECT_EQ(pool.woken(), 0u);
    pool.wakes.wake(true);
    pool.wakes.wake(true);
    EXPECT_EQ(pool.woken(), 2u);
}

}  // namespace
