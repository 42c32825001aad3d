#include "pool/work_policy.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <memory>

#include "sys/mutex.hpp"
#include "sys/scoped_lock.hpp"

namespace {

using Picker = WorkPolicy::Picker;
using Why = WorkPolicy::Work::Why;

// The parts of a pool the policy reads, with no thread behind them: a cap
// of one byte (full once one is counted), two helpers' lanes and the
// walk's, a share of queries that can be posted, the pause.
struct Pool {
    Pool() { lanes.reserve(2); }
    ~Pool() {
        if (paused) pause.resume();
    }
    void queue(unsigned lane) {
        slot = std::make_shared<PoolSlot>();
        lanes.push(lane, {slot}, nullptr);
    }
    void postRanges() {
        const ScopedLock hold(ranges.lock());
        ranges.post(share);
    }
    void fill() {
        std::size_t counted = 0;
        ASSERT_NE(cap.count(counted, 1, false), 0u);
        ASSERT_TRUE(cap.full());
    }
    void pauseIt() {
        {
            const ScopedLock hold(pause.lock());
            pause.pause();  // none busy: at once; the lock is let go
        }
        paused = true;
    }

    RequestLanes lanes;
    Mutex lock;
    std::condition_variable done;
    QueryRanges ranges{lock, done};
    QueryRanges::Job job = [](std::size_t, std::size_t, ReadCheck&) {};
    QueryRanges::Share share{64, job, 4, nullptr};
    ByteCap cap{1, 0};
    PoolPause pause{lock, done};
    bool paused = false;
    PoolCounters counters;
    WorkPolicy work{lanes, ranges, cap, pause, counters, 100};
    std::shared_ptr<PoolSlot> slot;
};

// What each picker starts from each state of the pool, in the policy's
// order (a pause, then ranges, then listings unless at the cap); and
// waiting() says there is work exactly where pick() finds some.
TEST(WorkPolicy, EachPickerTakesWhatTheOrderGivesIt) {
    struct Case {
        const char* name;
        Picker who;
        bool paused, ranges, full, queued;
        Why want;
    } const cases[] = {
        {"helper, nothing", Picker::helper, false, false, false, false, Why::none},
        {"helper, a directory", Picker::helper, false, false, false, true, Why::listing},
        {"helper, ranges before a directory", Picker::helper, false, true, false, true, Why::range},
        {"helper, the cap holds a directory", Picker::helper, false, false, true, true, Why::full},
        {"helper, the cap holds no range", Picker::helper, false, true, true, true, Why::range},
        {"helper, paused", Picker::helper, true, true, false, true, Why::paused},
        {"proxy, not held by the pause", Picker::proxy, true, false, false, true, Why::listing},
        {"proxy, runs no ranges", Picker::proxy, false, true, false, true, Why::listing},
        {"proxy, the cap holds it", Picker::proxy, false, false, true, true, Why::full},
        {"waiting for room, no listing more", Picker::waitingForRoom, false, false, false, true,
         Why::none},
        {"waiting for room, ranges", Picker::waitingForRoom, false, true, true, true, Why::range},
        {"waiting for room, paused", Picker::waitingForRoom, true, true, false, false, Why::paused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool;
        if (c.queued) pool.queue(0);
        if (c.ranges) pool.postRanges();
        if (c.full) pool.fill();
        if (c.paused) pool.pauseIt();
        const bool works = c.want == Why::range || c.want == Why::listing;
        EXPECT_EQ(pool.work.waiting(c.who), works);
        const WorkPolicy::Work work = pool.work.pick(c.who, 1);
        EXPECT_EQ(work.why, c.want);
        EXPECT_EQ(work.claim.share != nullptr, c.want == Why::range);
        EXPECT_EQ(work.slot != nullptr, c.want == Why::listing);
        if (work.slot) {
            EXPECT_EQ(work.slot, pool.slot);
            EXPECT_TRUE(work.slot->handoff.making()) << "claimed for the picker";
        }
    }
}

// A listing the walk's thread claimed first is passed over; one taken from
// another helper's lane is counted stolen, one from the walk's lane not.
TEST(WorkPolicy, PassesWhatTheWalkClaimedAndCountsSteals) {
    Pool pool;
    pool.queue(0);
    ASSERT_TRUE(pool.slot->handoff.claimForWalk());
    EXPECT_TRUE(pool.work.waiting(Picker::helper)) << "still queued, to be dropped";
    EXPECT_EQ(pool.work.pick(Picker::helper, 1).why, Why::none);
    EXPECT_EQ(pool.lanes.queued(), 0u);

    pool.queue(0);
    ASSERT_NE(pool.work.pick(Picker::helper, 1).slot, nullptr);
    EXPECT_EQ(pool.counters.snapshot(0).listingsStolen, 0u) << "the walk's lane is everyone's";
    pool.queue(1);
    ASSERT_NE(pool.work.pick(Picker::helper, 2).slot, nullptr);
    EXPECT_EQ(pool.counters.snapshot(0).listingsStolen, 1u);
}

// A listing the walk neither waits for nor enters next and of fewer names
// than the bound is made whole by its helper while directories wait; in
// any other case its queries are shared out. A helper goes on with its
// first subdirectory only where pick() would give it nothing first.
TEST(WorkPolicy, SharesOutAndGoesOnByTheSameOrder) {
    struct Growth final : GrowthCheck {
        explicit Growth(bool awaited) : awaited_(awaited) {}
        bool allow(std::size_t) override { return true; }
        bool awaited() const override { return awaited_; }
        bool awaited_;
    };
    const Growth ahead(false), awaited(true);
    struct Case {
        const char* name;
        std::size_t count;
        bool walks, queued;
        const GrowthCheck* listing;
        bool shares;
    } const cases[] = {
        {"small, ahead, others wait", 99, false, true, &ahead, false},
        {"small, unchecked, others wait", 99, false, true, nullptr, false},
        {"at the bound", 100, false, true, &ahead, true},
        {"awaited", 99, false, true, &awaited, true},
        {"nothing else waits", 99, false, false, &ahead, true},
        {"on the walk's thread", 99, true, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pool pool;
        if (c.queued) pool.queue(0);
        EXPECT_EQ(pool.work.sharesOut(c.count, c.walks, c.listing), c.shares);
    }

    for (int state = 0; state < 4; ++state) {
        SCOPED_TRACE(state);
        Pool pool;
        if (state == 1) pool.postRanges();
        if (state == 2) pool.fill();
        if (state == 3) pool.pauseIt();
        EXPECT_EQ(pool.work.goesOn(), state == 0);
    }
}

}  // namespace
