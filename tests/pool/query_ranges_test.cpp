#include "pool/query_ranges.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "sys/mutex.hpp"
#include "sys/scoped_lock.hpp"

namespace {

// A listing's growth check, as the pool's: the walk waits for it or not.
class Listed final : public GrowthCheck {
public:
    explicit Listed(bool awaited) : awaited_(awaited) {}
    bool allow(std::size_t) override { return true; }
    bool awaited() const override { return awaited_; }

private:
    bool awaited_;
};

// Helpers claim the ranges of the listing the walk waits for, or of the one
// it makes itself, before any other, and the others newest first.
TEST(QueryRanges, HelpersRunWhatTheWalkWaitsForFirst) {
    Mutex lock;
    std::condition_variable done;
    QueryRanges ranges(lock, done);
    const QueryRanges::Job job = [](std::size_t, std::size_t, ReadCheck&) {};
    Listed ahead(false);
    Listed later(false);
    Listed needed(true);
    // One range each: 256 queries in parts of at least 256.
    QueryRanges::Share older(256, job, 1, &ahead);
    QueryRanges::Share waitedFor(256, job, 1, &needed);
    QueryRanges::Share walks(256, job, 1, nullptr);
    QueryRanges::Share newest(256, job, 1, &later);
    const ScopedLock held(ranges.lock());
    for (QueryRanges::Share* share : {&older, &waitedFor, &walks, &newest}) ranges.post(*share);
    std::vector<QueryRanges::Claim> claims(4);
    for (QueryRanges::Claim& claim : claims) ASSERT_TRUE(ranges.claimSoonest(claim));
    EXPECT_EQ(claims[0].share, static_cast<void*>(&walks));
    EXPECT_EQ(claims[1].share, static_cast<void*>(&waitedFor));
    EXPECT_EQ(claims[2].share, static_cast<void*>(&newest));
    EXPECT_EQ(claims[3].share, static_cast<void*>(&older));
    EXPECT_FALSE(ranges.waiting());
}

}  // namespace
