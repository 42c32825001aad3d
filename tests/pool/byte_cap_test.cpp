#include "pool/byte_cap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>

namespace {

// How long a wait may take at most: never reached unless a wake is lost,
// so that a lost wake fails the test rather than hanging it.
constexpr auto waitAtMost = std::chrono::seconds(60);

// What is held counts against both bounds: listings made stop new ones at
// the first; growth passes neither bound but as the listing the walk needs.
TEST(ByteCap, CountsAgainstBothBounds) {
    ByteCap cap(100, 50);
    EXPECT_EQ(cap.bytes(), 150u);
    std::size_t made = 0;
    ASSERT_EQ(cap.count(made, 90, false), 90u);
    cap.made(90);
    EXPECT_FALSE(cap.full());
    std::size_t growing = 0;
    EXPECT_EQ(cap.count(growing, 50, false), 140u);
    EXPECT_EQ(cap.count(growing, 70, false), 0u) << "passed the bound";
    EXPECT_EQ(growing, 50u) << "what was counted stays counted";
    EXPECT_EQ(cap.count(growing, 70, true), 160u) << "the listing the walk needs";
    EXPECT_TRUE(cap.full());
    EXPECT_EQ(cap.count(growing, 20, false), 110u) << "shrinking always fits";
    EXPECT_FALSE(cap.full());
    std::size_t more = 0;
    ASSERT_EQ(cap.count(more, 10, false), 120u);
    cap.made(10);
    EXPECT_TRUE(cap.full()) << "listings made reached their bound";
    EXPECT_TRUE(cap.taken(10));
    EXPECT_FALSE(cap.full());
    cap.release(growing);
    EXPECT_FALSE(cap.taken(90));
}

// A listing waits for room only when the walk's takes of the listings made
// can make it: never on the growth of others being made.
TEST(ByteCap, RoomComesFromTheListingsMade) {
    ByteCap cap(100, 50);
    std::size_t made = 0, other = 0, growing = 0;
    ASSERT_EQ(cap.count(other, 60, false), 60u);
    ASSERT_EQ(cap.count(growing, 30, false), 90u);
    EXPECT_FALSE(cap.roomFromTakes(growing, 100)) << "only another being made holds the room";
    ASSERT_EQ(cap.count(made, 40, false), 130u);
    cap.made(made);
    EXPECT_EQ(cap.count(growing, 60, false), 0u);
    EXPECT_TRUE(cap.roomFromTakes(growing, 60)) << "the listing made holds what it lacks";
    EXPECT_FALSE(cap.roomFromTakes(growing, 100));
}

// A helper waiting for room is let go by each thing that ends a wait, and
// counts what that allows: room the walk's take makes, the mark of the
// listing the walk needs next (past the bound), a halt (nothing), work
// found elsewhere (nothing). Whether the wait began before or after, the
// outcome is the same.
TEST(ByteCap, EveryWaitForRoomEnds) {
    std::atomic<bool> elsewhere{false};
    const std::function<bool()> found = [&] { return elsewhere.load(); };
    struct Case {
        const char* what;
        std::function<void(ByteCap&, ListingHandoff&, std::size_t& made)> end;
        std::size_t counted;  // what the waiter has counted after, 0: nothing new
    };
    const Case cases[] = {
        {"a listing taken",
         [](ByteCap& cap, ListingHandoff&, std::size_t& made) { cap.taken(made); }, 60},
        {"marked awaited",
         [](ByteCap& cap, ListingHandoff& making, std::size_t&) {
             making.markAwaited();
             cap.wake();
         },
         60},
        {"halted", [](ByteCap& cap, ListingHandoff&, std::size_t&) { cap.halt(true); }, 40},
        {"work elsewhere",
         [&](ByteCap& cap, ListingHandoff&, std::size_t&) {
             elsewhere.store(true);
             cap.wake();
         },
         40},
    };
    for (const Case& c : cases) {
        elsewhere.store(false);
        ByteCap cap(100, 0);
        std::size_t made = 0;
        ASSERT_EQ(cap.count(made, 50, false), 50u);
        cap.made(made);
        ListingHandoff making;
        std::size_t counted = 0;
        ASSERT_EQ(cap.count(counted, 40, false), 90u);
        ASSERT_EQ(cap.count(counted, 60, false), 0u);
        auto waiter = std::async(std::launch::async,
                                 [&] { return cap.awaitRoom(counted, 60, making, found); });
        for (int k = 0; k < 100; ++k) std::this_thread::yield();
        c.end(cap, making, made);
        ASSERT_EQ(waiter.wait_for(waitAtMost), std::future_status::ready) << c.what;
        EXPECT_EQ(waiter.get() != 0, c.counted == 60) << c.what;
        EXPECT_EQ(counted, c.counted) << c.what;
    }
}

// While halted, a wait ends at once; let go, waits are for room again.
TEST(ByteCap, HaltedCapWaitsForNothing) {
    const std::function<bool()> nothing = [] { return false; };
    ByteCap cap(10, 0);
    ListingHandoff making;
    std::size_t counted = 0;
    ASSERT_EQ(cap.count(counted, 20, false), 0u);
    cap.halt(true);
    EXPECT_EQ(cap.awaitRoom(counted, 5, making, nothing), 0u);
    cap.halt(false);
    EXPECT_EQ(cap.awaitRoom(counted, 5, making, nothing), 5u);
}

}  // namespace
