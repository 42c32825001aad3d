#include "pool/request_lanes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Slot = RequestLanes::Slot;

// A directory `path` whose parent's path is `parent`, at the place in walk
// order given by its positions from the start.
Slot slot(const std::string& parent, const std::string& name, std::vector<std::uint32_t> at) {
    auto made = std::make_shared<PoolSlot>();
    made->path = parent + "/" + name;
    made->parentLength = parent.size();
    made->depth = at.size();
    for (std::size_t k = 0; k < at.size(); ++k) made->order.at[k] = at[k];
    return made;
}

std::string taken(RequestLanes& lanes, unsigned lane) {
    bool fromHelper = false;
    const Slot next = lanes.take(lane, fromHelper);
    return next ? next->path : "(none)";
}

// Helper 1 listed /r/b (second in walk order) and helper 2 /r/a (first):
// each goes on in its own lane while the lanes are stacks, and once in walk
// order every take is the soonest of all, whoever queued it. A batch is
// queued last needed first, as the pool offers it.
TEST(RequestLanes, EachHelperGoesOnInItsOwnLaneUntilInWalkOrder) {
    RequestLanes lanes;
    lanes.reserve(2);
    lanes.push(1, {slot("/r/b", "b2", {2, 2}), slot("/r/b", "b1", {2, 1})}, nullptr);
    lanes.push(2, {slot("/r/a", "a2", {1, 2}), slot("/r/a", "a1", {1, 1})}, nullptr);
    EXPECT_EQ(taken(lanes, 1), "/r/b/b1");
    lanes.orderByWalk();
    EXPECT_EQ(taken(lanes, 1), "/r/a/a1") << "took from its own lane before the soonest of all";
    EXPECT_EQ(taken(lanes, 1), "/r/a/a2");
    EXPECT_EQ(taken(lanes, 2), "/r/b/b2");
    EXPECT_EQ(taken(lanes, 2), "(none)");
    EXPECT_EQ(lanes.queued(), 0u);
}

// A helper that goes on from the directory it keeps open takes back its
// first subdirectory as it queues the rest while the lanes are stacks; in
// walk order, the soonest of all in the same step, a subdirectory of its
// directory or not, and nothing only when nothing is queued.
TEST(RequestLanes, GoingOnTakesTheSoonestUnderTheSameLockInWalkOrder) {
    RequestLanes lanes;
    lanes.reserve(2);
    const std::string b = "/r/b";
    const std::string c = "/r/c";
    const Slot first = lanes.push(1, {slot(b, "b2", {2, 2}), slot(b, "b1", {2, 1})}, &b);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/r/b/b1");
    EXPECT_FALSE(lanes.push(2, {slot("/r/a", "a1", {1, 1})}, &b)) << "not b's: left queued";
    lanes.orderByWalk();
    const Slot soonest = lanes.push(1, {slot(c, "c1", {3, 1})}, &c);
    ASSERT_TRUE(soonest);
    EXPECT_EQ(soonest->path, "/r/a/a1");
    EXPECT_EQ(lanes.queued(), 2u);
    EXPECT_EQ(taken(lanes, 2), "/r/b/b2");
    EXPECT_EQ(taken(lanes, 2), "/r/c/c1");
    EXPECT_FALSE(lanes.push(1, {}, &c));
}

// Places that tie in walk order (deeper than it counts, or clamped) come
// the last offered first, as on a stack: a listing's subdirectories are
// offered last needed first.
TEST(RequestLanes, TiesInWalkOrderComeLastOfferedFirst) {
    RequestLanes lanes;
    lanes.reserve(1);
    lanes.orderByWalk();
    lanes.push(1, {slot("/r/x", "late", {1, 1}), slot("/r/x", "early", {1, 1})}, nullptr);
    lanes.push(1, {slot("/r", "before", {1})}, nullptr);
    EXPECT_EQ(taken(lanes, 1), "/r/before");
    EXPECT_EQ(taken(lanes, 1), "/r/x/early");
    EXPECT_EQ(taken(lanes, 1), "/r/x/late");
}

// In walk order a helper takes a few of the soonest at once while the
// heap holds many more than there are lanes, the rest on its own lane,
// where it looks first and others can steal them; from a heap of a few,
// one each, so that a few large directories go to as many helpers.
TEST(RequestLanes, InWalkOrderAHelperTakesAFewOfTheSoonestOnlyFromAFullHeap) {
    const auto offer = [](RequestLanes& lanes, std::uint32_t count) {
        std::vector<Slot> batch;
        for (std::uint32_t k = count; k >= 1; --k) {
            std::string name = "d";
            name += std::to_string(k);
            batch.push_back(slot("/r", name, {k}));
        }
        lanes.push(0, batch, nullptr);
    };
    RequestLanes many;
    many.reserve(2);  // three lanes: a heap of 24 or more gives a helper four
    many.orderByWalk();
    offer(many, 30);
    EXPECT_EQ(taken(many, 1), "/r/d1");
    EXPECT_EQ(taken(many, 2), "/r/d5") << "d2 to d4 went with d1";
    EXPECT_EQ(taken(many, 1), "/r/d2");
    EXPECT_EQ(taken(many, 1), "/r/d3");
    EXPECT_EQ(taken(many, 1), "/r/d4");
    EXPECT_EQ(taken(many, 2), "/r/d6") << "its own lane before the heap";
    EXPECT_EQ(taken(many, 1), "/r/d9") << "d7 and d8 went with d5";
    EXPECT_EQ(many.queued(), 23u) << "those kept on the lanes are still queued";

    RequestLanes few;
    few.reserve(2);
    few.orderByWalk();
    offer(few, 5);
    EXPECT_EQ(taken(few, 1), "/r/d1");
    EXPECT_EQ(taken(few, 2), "/r/d2");
    EXPECT_EQ(taken(few, 1), "/r/d3");
}

}  // namespace
