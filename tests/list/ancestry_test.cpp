#include "list/ancestry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// The chain of a directory a million levels down is dropped link by link:
// a release that recursed once per level would overflow the stack.
TEST(Ancestry, AMillionLevelChainIsFreedWithoutRecursion) {
    Ancestry chain;
    for (ino_t level = 1; level <= 1000000; ++level) chain = Ancestry(Identity{1, level}, chain);
    EXPECT_TRUE(chain.contains(Identity{1, 1}));
    EXPECT_FALSE(chain.contains(Identity{2, 1}));
    const Ancestry shared = chain;  // the chain above a sibling stays while it is held
    const Ancestry sibling(Identity{1, 0}, Ancestry(Identity{3, 3}, shared));
    chain = Ancestry();
    EXPECT_TRUE(sibling.contains(Identity{1, 500000}));
    EXPECT_EQ(sibling.self(), (Identity{1, 0}));
}

// Whether an identity is on a chain, at every depth and for every position
// on it (the first and last of a block, and a chain that forks), against a
// plain list: a look that skipped a block, or stopped short inside one,
// would miss a loop.
TEST(Ancestry, FindsEveryIdentityOnTheChainAndNoOther) {
    std::mt19937_64 random(7);
    std::vector<Identity> members;
    Ancestry chain;
    for (int depth = 0; depth < 200; ++depth) {
        const Identity id{static_cast<dev_t>(random() % 3), static_cast<ino_t>(random() % 5000)};
        if (std::find(members.begin(), members.end(), id) != members.end()) continue;
        members.push_back(id);
        chain = Ancestry(id, chain);
        for (const Identity& member : members) ASSERT_TRUE(chain.contains(member)) << depth;
        for (int k = 0; k < 50; ++k) {
            const Identity other{static_cast<dev_t>(random() % 3),
                                 static_cast<ino_t>(random() % 5000)};
            const bool member = std::find(members.begin(), members.end(), other) != members.end();
            ASSERT_EQ(chain.contains(other), member) << depth;
        }
    }
    const Ancestry fork(Identity{9, 9}, chain);
    EXPECT_TRUE(fork.contains(members.front()));
    EXPECT_FALSE(chain.contains(Identity{9, 9}));
}

}  // namespace
