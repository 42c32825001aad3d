#include "pool/offered_slots.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Batch = OfferedSlots::Batch;

// The slot of `parent`'s subdirectory `name`, at `position` in its listing,
// `depth` levels below the start, `parent` being at `order`.
std::shared_ptr<PoolSlot> slot(const std::string& parent, const std::string& name,
                               std::size_t depth, const WalkOrder& order, std::size_t position) {
    auto made = std::make_shared<PoolSlot>();
    made->path = parent + "/" + name;
    made->parentLength = parent.size();
    made->depth = depth;
    made->order = WalkOrder::below(order, depth, position);
    return made;
}

std::string pathOf(const std::shared_ptr<PoolSlot>& found) {
    return found ? found->path : "(none)";
}
std::string pathOf(const PoolSlot* found) { return found != nullptr ? found->path : "(none)"; }

// /r holds a, b and c; the walk keeps a back and offers b and c (last
// needed first), and offers a's a2 as it lists a itself. Then it takes b,
// which a helper made with b1 and b2 offered, and goes on: each directory is
// found in the directory it is in, a's slots are forgotten once it leaves a
// (else b's would be looked for among them), and the next one entered is a
// directory's first subdirectory or else the next sibling of the innermost
// one with a sibling left; an offer carries the place in walk order of
// the directory asked for last.
TEST(OfferedSlots, FindsEachDirectoryInTheOneItIsInAndKnowsTheNext) {
    OfferedSlots offered;
    const WalkOrder root = offered.offering(0);
    offered.offered(0, {slot("/r", "c", 1, root, 2), slot("/r", "b", 1, root, 1)}, root, 0);

    EXPECT_EQ(pathOf(offered.find(1, "/r/a")), "(none)") << "kept back, never offered";
    const WalkOrder a = offered.offering(1);
    EXPECT_EQ(a.at, WalkOrder::below(root, 1, 0).at) << "a's place, from the one kept back";
    offered.offered(1, {slot("/r/a", "a2", 2, a, 1)}, a, 0);

    const std::shared_ptr<PoolSlot> b = offered.find(1, "/r/b");
    ASSERT_EQ(pathOf(b), "/r/b");
    b->children = {slot("/r/b", "b2", 2, b->order, 1), slot("/r/b", "b1", 2, b->order, 0)};
    offered.entered(*b);
    EXPECT_EQ(pathOf(offered.next()), "/r/b/b1");

    const std::shared_ptr<PoolSlot> b1 = offered.find(2, "/r/b/b1");
    ASSERT_EQ(pathOf(b1), "/r/b/b1") << "looked for among a's slots, which the walk left";
    offered.entered(*b1);
    EXPECT_EQ(pathOf(offered.next()), "/r/b/b2") << "b1 has none: its next sibling";
    const std::shared_ptr<PoolSlot> b2 = offered.find(2, "/r/b/b2");
    ASSERT_EQ(pathOf(b2), "/r/b/b2");
    offered.entered(*b2);
    EXPECT_EQ(pathOf(offered.next()), "/r/c") << "b has none left: b's next sibling";

    const std::shared_ptr<PoolSlot> c = offered.find(1, "/r/c");
    ASSERT_EQ(pathOf(c), "/r/c");
    EXPECT_EQ(offered.offering(1).at, c->order.at) << "c's place, from its slot";
    // c's offer ran short of memory: its subdirectories have no slots.
    EXPECT_EQ(pathOf(offered.find(2, "/r/c/c1")), "(none)");
    EXPECT_EQ(offered.offering(2).at, WalkOrder{}.at);
    EXPECT_EQ(pathOf(offered.next()), "(none)");
}

}  // namespace
