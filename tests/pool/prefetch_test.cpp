#include "pool/prefetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_tree.hpp"
#include "support/thread_state.hpp"
#include "support/walk_record.hpp"
#include "walk/walk.hpp"

namespace {

using e2e::TempTree;

// How long a probe holds a step at most: never reached unless the pool is
// broken, so that a broken pool fails the test rather than hanging it.
constexpr auto holdAtMost = std::chrono::seconds(60);

// What the helpers have done, as a probe counts it.
struct Done {
    std::size_t started = 0;
    std::size_t made = 0;
    std::size_t givenUp = 0;
};

// Holds the walk's thread, the first time it asks for a directory named
// `at`, until `until` holds of what the helpers have done: what is made
// ahead then depends on the helpers' progress, not the machine's speed.
class Hold final : public PoolProbe {
public:
    Hold(std::string at, std::function<bool(const Done&)> until)
        : at_("/" + std::move(at)), until_(std::move(until)) {}

    void walkAsks(const std::string& path) override {
        if (held_ || !path.ends_with(at_)) return;
        held_ = true;
        {
            std::unique_lock lock(mutex_);
            timedOut_ = !changed_.wait_for(lock, holdAtMost, [&] { return until_(done_); });
        }
        if (released) released();
    }
    void helperStarts(const std::string&) override {
        bool first;
        {
            const std::lock_guard lock(mutex_);
            first = done_.started++ == 0;
        }
        if (first && firstStart) firstStart();
        changed_.notify_all();
    }
    void helperDone(const std::string&, bool made) override {
        {
            const std::lock_guard lock(mutex_);
            ++(made ? done_.made : done_.givenUp);
        }
        changed_.notify_all();
    }

    // Whether the walk was held, and let go because `until` held.
    bool heldUntilDone() const { return held_ && !timedOut_; }

    // Called on the helper's thread as the first helper starts a listing,
    // and on the walk's as it is let go.
    std::function<void()> firstStart;
    std::function<void()> released;

private:
    const std::string at_;
    const std::function<bool(const Done&)> until_;
    bool held_ = false;  // the walk's thread's
    bool timedOut_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    Done done_;
};

// Lets a helper make a listing only once the walk has asked for it: every
// helper stays busy, as when each listing waits for a disk, until the walk
// reaches what it lists.
class JustInTime final : public PoolProbe {
public:
    void walkAsks(const std::string& path) override {
        {
            const std::lock_guard lock(mutex_);
            asked_.insert(path);
        }
        asked.notify_all();
    }
    void helperStarts(const std::string& path) override {
        std::unique_lock lock(mutex_);
        if (!asked.wait_for(lock, holdAtMost, [&] { return asked_.count(path) > 0; })) {
            timedOut_ = true;
        }
    }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }

private:
    std::mutex mutex_;
    std::condition_variable asked;
    std::set<std::string> asked_;
    bool timedOut_ = false;
};

// The walk of `start` by `plan`, as lines, then its error lines; what the
// pool did in `figures`, when not null.
std::string walkRecorded(const std::string& start, const PoolPlan& plan,
                         PoolStatistics* figures = nullptr) {
    const e2e::RecordedWalk walk = e2e::recordWalk(start, plan);
    if (figures != nullptr) *figures = walk.statistics;
    return walk.text;
}

std::string walkRecorded(const std::string& start, unsigned helpers) {
    return walkRecorded(start, PoolPlan::fixed(helpers));
}

// `helpers` helpers, told to `probe`.
PoolPlan probed(unsigned helpers, PoolProbe& probe) {
    PoolPlan plan = PoolPlan::fixed(helpers);
    plan.probe = &probe;
    return plan;
}

void makeNested(TempTree& tree, const std::string& rel, int depth) {
    for (int i = 0; i < 4; ++i) {
        const std::string child = (rel.empty() ? "" : rel + "/") + "d" + std::to_string(i);
        tree.dir(child).file(child + "/f");
        if (depth > 0) makeNested(tree, child, depth - 1);
    }
    tree.symlink((rel.empty() ? "" : rel + "/") + "up", ".");  // a loop to itself
}

// Runs `walks` with the descriptor limit `spare` numbers above the lowest
// free descriptor, and puts the limit back however they end.
template <typename Walks>
void withSpareDescriptors(int spare, Walks walks) {
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest) + static_cast<rlim_t>(spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    try {
        walks();
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The point of the helpers: the walk takes listings they made ahead.
// Helpers that never make one give the same bytes, only slower, so the
// bytes cannot tell; the statistics do. The walk is held at its first
// directory until a helper has made a listing, which it must then take.
TEST(Prefetcher, WalkTakesTheListingsHelpersMadeAhead) {
    TempTree tree;
    for (int t = 0; t < 40; ++t) {
        const std::string top = std::string("t").append(std::to_string(t));
        tree.dir(top);
        for (int i = 0; i < 25; ++i) {
            const std::string inner = top + "/s" + std::to_string(i);
            tree.dir(inner).file(inner + "/f").file(inner + "/g");
        }
    }
    Hold hold("t0", [](const Done& done) { return done.made >= 1; });
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), probed(4, hold), &figures);
    ASSERT_TRUE(hold.heldUntilDone()) << "no helper made a listing";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_GE(figures.helpers, 1u);
    EXPECT_GE(figures.listingsTaken, 1u) << "a listing a helper made was not taken";
    EXPECT_LE(figures.listingsTaken, figures.listingsMade);
    RecordProperty("taken_ahead", std::to_string(figures.listingsTaken));
}

// Deep in a tree, the helpers open a directory's subdirectories from it,
// kept open, whichever helper lists them: opened by their paths instead,
// each open would cost the whole depth. The walk is held at the deep
// directory's first subdirectory until a helper has listed its second.
TEST(Prefetcher, DeepSubdirectoriesAreOpenedFromTheirDirectoryKeptOpen) {
    TempTree tree;
    std::string at = "n";
    tree.dir(at);
    for (std::size_t k = 0; k < sharedFromLevels; ++k) tree.dir(at += "/n");
    makeNested(tree, at, 2);
    Hold hold("d0", [](const Done& done) { return done.made >= 1; });
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), probed(4, hold), &figures);
    ASSERT_TRUE(hold.heldUntilDone()) << "no helper made a listing";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_GE(figures.openedFromKept, 1u);
    RecordProperty("opened_from_kept", std::to_string(figures.openedFromKept));
}

// With a cap of one byte no listing fits ahead, and the helpers give up
// every one they start but those the walk waits for; the walk must still
// get every listing, right, and never wait forever.
TEST(Prefetcher, TinyCapLeavesEveryListingToTheWalk) {
    TempTree tree;
    makeNested(tree, "", 3);
    Hold hold("d0", [](const Done& done) { return done.givenUp >= 3; });
    PoolPlan plan = probed(4, hold);
    plan.byteCap = 1;
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), plan, &figures);
    ASSERT_TRUE(hold.heldUntilDone()) << "no helper gave up a listing";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_GE(figures.listingsGivenUp, 3u);
    // Made, if any, only those the walk waited for, which it took.
    EXPECT_EQ(figures.listingsMade, figures.listingsTaken);
}

// Helpers whose listings wait (counted here as every listing waiting, and
// each kept busy until the walk reaches what it lists) are joined by more
// while all are busy and directories wait to be listed, up to the most
// allowed; listings that never wait add none.
TEST(Prefetcher, HelpersWhoseListingsWaitAreJoinedByMore) {
    TempTree tree;
    makeNested(tree, "", 4);
    const std::string alone = walkRecorded(tree.root(), 0);
    for (const bool waiting : {true, false}) {
        JustInTime probe;
        PoolPlan plan = probed(1, probe);
        plan.mostHelpers = 6;
        plan.waitedAfter = waiting ? std::chrono::nanoseconds{0} : std::chrono::hours{1};
        PoolStatistics figures;
        EXPECT_EQ(walkRecorded(tree.root(), plan, &figures), alone) << waiting;
        EXPECT_FALSE(probe.timedOut()) << waiting;
        if (waiting) {
            EXPECT_GT(figures.helpers, 1u);
            EXPECT_LE(figures.helpers, 6u);
            RecordProperty("helpers", std::to_string(figures.helpers));
        } else {
            EXPECT_EQ(figures.helpers, 1u);
        }
        EXPECT_GE(figures.listingsTaken, 1u) << waiting;
    }
}

// Lets a helper make a listing only once the walk waits for it (so that
// the walk always finds it being made, however the threads are scheduled),
// and holds the walk, as it first asks for a directory named `at`, until a
// helper has started a listing: that one is then the helper's, not made by
// the walk's thread.
class HelperFirst final : public PoolProbe {
public:
    explicit HelperFirst(std::string at) : at_("/" + std::move(at)) {}

    void walkAsks(const std::string& path) override {
        std::unique_lock lock(mutex_);
        if (held_ || !path.ends_with(at_)) return;
        held_ = true;
        if (!changed_.wait_for(lock, holdAtMost, [&] { return started_ > 0; })) timedOut_ = true;
    }
    void walkWaits(const std::string& path) override {
        const std::lock_guard lock(mutex_);
        waited_.insert(path);
        changed_.notify_all();
    }
    void helperStarts(const std::string& path) override {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, holdAtMost, [&] { return waited_.count(path) > 0; })) {
            timedOut_ = true;
        }
    }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }

private:
    const std::string at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> waited_;
    std::size_t started_ = 0;
    bool held_ = false;
    bool timedOut_ = false;
};

// On a slow file system the walk waits on nearly every listing and takes
// few: the walk's thread, as it waits on a helper with directories queued,
// starts the next planned helper then, not only every so many takes or as
// it offers a listing of its own. Here it makes only the root's and d0's
// (no subdirectories, nothing offered), and takes fewer listings than
// that count.
TEST(Prefetcher, WalkWaitingOnABusyHelperStartsAnother) {
    TempTree tree;
    tree.dir("d0").file("d0/f");
    for (int i = 1; i < 5; ++i) {
        const std::string dir = "d" + std::to_string(i);
        tree.dir(dir).dir(dir + "/a").file(dir + "/a/f").dir(dir + "/b").file(dir + "/b/f");
    }
    HelperFirst probe("d1");
    PoolStatistics figures;
    EXPECT_EQ(walkRecorded(tree.root(), probed(4, probe), &figures), walkRecorded(tree.root(), 0));
    EXPECT_FALSE(probe.timedOut());
    EXPECT_GT(figures.helpers, 1u);
    EXPECT_LE(figures.helpers, 4u);
    EXPECT_LT(figures.listingsTaken, 16u);
    RecordProperty("helpers", std::to_string(figures.helpers));
}

// The cap holds the listings made ahead together with those being made, as
// they grow: a directory too large for the cap by itself is given up as
// its names are read, small ones are still made ahead, and the walk gets
// every listing right. The walk is held until the helpers have done both.
TEST(Prefetcher, ListingsAheadStayWithinTheCapWhileTheyGrow) {
    constexpr std::size_t cap = 256 * 1024;
    TempTree tree;
    for (int d = 0; d < 4; ++d) {
        const std::string big = "big" + std::to_string(d);
        tree.dir(big);
        for (int i = 0; i < 6000; ++i) tree.file(big + "/n" + std::to_string(i));
        const std::string small = "small" + std::to_string(d);
        tree.dir(small);
        for (int i = 0; i < 20; ++i) tree.dir(small + "/s" + std::to_string(i));
    }
    Hold hold("big0", [](const Done& done) { return done.givenUp >= 1 && done.made >= 1; });
    PoolPlan plan = probed(4, hold);
    plan.byteCap = cap;
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), plan, &figures);
    ASSERT_TRUE(hold.heldUntilDone()) << "the helpers did not both give up and make a listing";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_GE(figures.listingsGivenUp, 1u);
    EXPECT_GE(figures.listingsTaken, 1u);
    EXPECT_LE(figures.peakBytesAhead, cap);
    EXPECT_GT(figures.peakBytesAhead, 0u);
    RecordProperty("made_ahead", std::to_string(figures.listingsTaken));
    RecordProperty("peak_bytes_ahead", std::to_string(figures.peakBytesAhead));
}

// A helper making a large listing ahead of the walk, while other
// directories wait to be started, makes it alone: the others have
// listings of their own to make. Past the plan's bound on names, it
// shares the status queries out. The walk is held at its first directory
// until the helpers have made every other, so that nothing is awaited.
TEST(Prefetcher, LargeListingsAheadAreSharedOutOnlyPastTheirBound) {
    TempTree tree;
    tree.dir("a0").file("a0/f");
    for (int d = 0; d < 3; ++d) {
        const std::string big = "big" + std::to_string(d);
        tree.dir(big);
        for (int i = 0; i < 4200; ++i) tree.file(big + "/n" + std::to_string(i));
    }
    for (int d = 0; d < 10; ++d)
        tree.dir("z" + std::to_string(d)).file("z" + std::to_string(d) + "/f");
    const std::string oneThread = walkRecorded(tree.root(), 0);
    for (const std::size_t wholeBelow : {std::size_t{65536}, std::size_t{4000}}) {
        Hold hold("a0", [](const Done& done) { return done.made + done.givenUp >= 13; });
        PoolPlan plan = probed(2, hold);
        plan.wholeBelow = wholeBelow;
        PoolStatistics figures;
        EXPECT_EQ(walkRecorded(tree.root(), plan, &figures), oneThread);
        ASSERT_TRUE(hold.heldUntilDone()) << "the helpers did not make every directory ahead";
        EXPECT_EQ(figures.listingsMade, 13u);
        EXPECT_EQ(figures.listingsShared, wholeBelow > 4200 ? 0u : 3u)
            << "listings of 4,200 names, made alone below " << wholeBelow;
    }
}

// Holds the walk, as it asks for a listing named `at`, until a helper has
// claimed it; and that helper, until the walk waits for it.
class OnceAwaited final : public PoolProbe {
public:
    explicit OnceAwaited(std::string at) : at_("/" + std::move(at)) {}

    void walkAsks(const std::string& path) override {
        if (!named(path)) return;
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, holdAtMost, [&] { return started_; })) timedOut_ = true;
    }
    void walkWaits(const std::string& path) override {
        if (!named(path)) return;
        {
            const std::lock_guard lock(mutex_);
            awaited_ = true;
        }
        changed_.notify_all();
    }
    void helperStarts(const std::string& path) override {
        if (!named(path)) return;
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, holdAtMost, [&] { return awaited_; })) timedOut_ = true;
    }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }

private:
    bool named(const std::string& path) const {
        return path.size() >= at_.size() &&
               path.compare(path.size() - at_.size(), at_.size(), at_) == 0;
    }
    const std::string at_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool awaited_ = false;
    bool timedOut_ = false;
};

// The listing the walk waits for is the one it needs next: its helper
// keeps it whatever its size, rather than leave the walk to make it again;
// the cap holds for those further ahead.
TEST(Prefetcher, TheListingTheWalkWaitsForIsKeptPastTheCap) {
    constexpr std::size_t cap = 64 * 1024;
    TempTree tree;
    tree.dir("a").file("a/f");
    tree.dir("big");
    for (int i = 0; i < 6000; ++i) tree.file("big/n" + std::to_string(i));
    OnceAwaited probe("big");
    PoolPlan plan = probed(1, probe);
    plan.byteCap = cap;
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), plan, &figures);
    EXPECT_FALSE(probe.timedOut());
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_EQ(figures.listingsGivenUp, 0u);
    EXPECT_EQ(figures.listingsTaken, 1u);
    EXPECT_GT(figures.peakBytesAhead, cap);
}

// Holds each step of the walk and the helpers it is given, by the last
// component of the path it is for ("asks NAME", "starts NAME"), until one of
// the steps of each group it waits for has happened; the steps that
// happened are "asks", "awaits" (the walk waits for a helper's listing),
// "starts", "waits" (for room under the cap), "made" and "gave up", each
// with its name; and "asleep NAME" once the walk's thread, having awaited
// NAME, sleeps (as the kernel shows it, not as a time guesses it).
class Steps final : public PoolProbe {
public:
    using Groups = std::vector<std::vector<std::string>>;
    void hold(const std::string& step, Groups after) { holds_[step] = std::move(after); }
    bool happened(const std::string& step) {
        const std::lock_guard lock(mutex_);
        return happened_.count(step) > 0;
    }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }

    void walkAsks(const std::string& path) override { at("asks", path); }
    void walkWaits(const std::string& path) override {
        walkThread_.store(e2e::threadId());
        at("awaits", path);
    }
    void helperStarts(const std::string& path) override { at("starts", path); }
    void helperWaits(const std::string& path) override { at("waits", path); }
    void helperStopped() override { at("stopped", ""); }
    void helperLooks() override { at("looks", ""); }
    void helperDone(const std::string& path, bool made) override {
        at(made ? "made" : "gave up", path);
    }

private:
    void at(const std::string& what, const std::string& path) {
        const std::string step =
            path.empty() ? what : what + " " + path.substr(path.rfind('/') + 1);
        std::unique_lock lock(mutex_);
        happened_.insert(step);
        changed_.notify_all();
        const auto hold = holds_.find(step);
        if (hold == holds_.end()) return;
        const auto done = [&] {
            return std::all_of(hold->second.begin(), hold->second.end(), [&](const auto& group) {
                return std::any_of(group.begin(), group.end(), [&](const std::string& one) {
                    return happened_.count(one) > 0 || asleep(one);
                });
            });
        };
        // Nothing tells of a thread going to sleep: looked at every
        // millisecond, up to the same bound.
        const auto until = std::chrono::steady_clock::now() + holdAtMost;
        while (!changed_.wait_for(lock, std::chrono::milliseconds(1), done)) {
            if (std::chrono::steady_clock::now() >= until) {
                timedOut_ = true;
                return;
            }
        }
    }
    // "asleep NAME": the walk's thread, which awaited NAME, sleeps.
    bool asleep(const std::string& step) {
        if (!step.starts_with("asleep ")) return false;
        if (happened_.count("awaits " + step.substr(7)) == 0) return false;
        if (!e2e::asleepInFutex(walkThread_.load())) return false;
        happened_.insert(step);
        return true;
    }
    std::atomic<long> walkThread_{0};
    std::map<std::string, Groups> holds_;  // set before the walk
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> happened_;
    bool timedOut_ = false;
};

// At a cap smaller than one of its listings, the walk's next listing is
// made past the cap, not given up: it is marked as the walk takes the one
// before it, before the walk asks for it. Those further ahead stay under
// the cap: one too large for it alone is given up; one that fits alone
// but not beside what is held waits for room (the walk's take of the one
// before makes it) rather than being given up. The root is large enough to
// have its queries shared out, so that both helpers start.
TEST(Prefetcher, TheListingEnteredNextPassesTheCapAndThoseFurtherAheadWaitForRoom) {
    // Above what a helper's buffers hold between listings, below what a
    // listing of 6,000 names holds as it is made.
    constexpr std::size_t cap = 256 * 1024;
    TempTree tree;
    const auto names = [&](const std::string& directory, int count) {
        tree.dir(directory);
        for (int i = 0; i < count; ++i) tree.file(directory + "/n" + std::to_string(i));
    };
    for (int i = 0; i < 4100; ++i) tree.file(std::string("f").append(std::to_string(i)));
    names("a0", 1);
    names("a1", 1);
    names("big2", 12000);  // past the cap once made
    names("c3", 1);
    names("mid4", 200);
    names("pile5", 6000);  // past the cap as it is made
    Steps steps;
    // The walk takes a1 made ahead, which marks big2, which a helper starts
    // only once the walk asks for it and mid4 is begun, and holds its growth
    // against the cap. Whichever helper has mid4 begins it beside big2 made,
    // so that it would pass the cap. pile5, further ahead than the one the
    // walk enters next until the walk is past c3, is made (or given up) by
    // whichever helper is free before then.
    steps.hold("asks a1", {{"made a1"}});
    steps.hold("starts big2", {{"asks big2"}, {"starts mid4"}});
    steps.hold("asks big2",
               {{"made big2", "gave up big2"}, {"waits mid4", "made mid4", "gave up mid4"}});
    steps.hold("starts mid4", {{"made big2", "gave up big2"}});
    steps.hold("asks c3", {{"made pile5", "gave up pile5"}});
    PoolPlan plan = probed(2, steps);
    plan.byteCap = cap;
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), plan, &figures);
    EXPECT_FALSE(steps.timedOut());
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_TRUE(steps.happened("made big2")) << "the listing entered next was given up";
    EXPECT_TRUE(steps.happened("gave up pile5"));
    EXPECT_TRUE(steps.happened("waits mid4"));
    EXPECT_TRUE(steps.happened("made mid4")) << "a listing that fits the cap was given up";
    EXPECT_EQ(figures.listingsGivenUp, 1u);
    // a1, big2 and mid4; and c3, unless the walk got to it before a helper.
    EXPECT_GE(figures.listingsTaken, 3u);
    EXPECT_LE(figures.listingsTaken, 4u);
    EXPECT_GT(figures.peakBytesAhead, cap);
}

// The hand-off of one listing with each party held at each step of it,
// the other going on: the walk asking before the helper made it, awaiting
// it while the helper holds its claim, asleep in its wait when the helper
// makes it, asking only once it is made, and the helper held after it
// handed it over (having claimed the first subdirectory, which it goes on
// with). Every order gives the one-thread walk, and ends.
TEST(Prefetcher, EachPartyOfTheHandOffHeldAtEachStep) {
    TempTree tree;
    for (int t = 0; t < 4; ++t) {
        const std::string top = "a" + std::to_string(t);
        tree.dir(top).file(top + "/f");
        tree.dir(top + "/s").file(top + "/s/g");
    }
    const std::string alone = walkRecorded(tree.root(), 0);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Steps::Groups>> holds;
        const char* mustHappen;
    };
    const Case cases[] = {
        {"the helper holds its claim until the walk awaits it",
         {{"asks a1", {{"starts a1"}}}, {"starts a1", {{"awaits a1"}}}},
         "awaits a1"},
        {"the helper holds its claim until the walk sleeps on it",
         {{"asks a1", {{"starts a1"}}}, {"starts a1", {{"asleep a1"}}}},
         "asleep a1"},
        {"the walk asks once it is made", {{"asks a1", {{"made a1"}}}}, "made a1"},
        {"the walk awaits it while it is made, and looks once it is",
         {{"asks a1", {{"starts a1"}}}, {"awaits a1", {{"made a1"}}}},
         "awaits a1"},
        {"the helper is held once it handed it over, the walk takes it and awaits the next",
         {{"asks a1", {{"starts a1"}}}, {"made a1", {{"awaits s"}}}},
         "awaits s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Steps steps;
        for (const auto& [step, after] : c.holds) steps.hold(step, after);
        EXPECT_EQ(walkRecorded(tree.root(), probed(1, steps)), alone);
        EXPECT_FALSE(steps.timedOut());
        EXPECT_TRUE(steps.happened(c.mustHappen));
    }
}

// A helper that the cap stops (the listings it made ahead fill it while the
// walk is held at its first directory) puts the pool in walk order, so
// that what the cap holds from then on is what the walk comes to next
// (RequestLanes' own tests show the order); a pool the cap never stops
// keeps each helper on its own lane.
TEST(Prefetcher, AHelperStoppedByTheCapPutsThePoolInWalkOrder) {
    TempTree tree;
    tree.dir("a").file("a/f").dir("c");
    for (int i = 0; i < 40; ++i) {
        const std::string sub = "c/d" + std::to_string(i);
        tree.dir(sub).file(sub + "/a-file-name-of-some-length");
    }
    Steps steps;
    steps.hold("asks a", {{"stopped"}});
    PoolPlan plan = probed(1, steps);
    plan.byteCap = 4096;  // a dozen of these listings
    plan.growthBytes = std::size_t{1} << 20;
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), plan, &figures);
    EXPECT_FALSE(steps.timedOut()) << "no helper was stopped by the cap";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_TRUE(figures.inWalkOrder);

    PoolStatistics roomy;
    EXPECT_EQ(walkRecorded(tree.root(), PoolPlan::fixed(1), &roomy), helped);
    EXPECT_FALSE(roomy.inWalkOrder);
}

// A helper that finds no work looks again a while before it sleeps, and
// takes what the walk offers meanwhile without being rung for it: the walk,
// held at `a` until the helper looks, offers `a/q`, which the helper starts
// (the walk held at `a/p` until then). However long the look may last, it
// ends with the pool.
TEST(Prefetcher, AHelperLookingForWorkTakesWhatIsOfferedWithoutBeingRung) {
    TempTree tree;
    tree.dir("a").dir("a/p").dir("a/q").file("a/q/f").dir("b").dir("b/y");
    Steps steps;
    steps.hold("asks a", {{"looks"}});
    steps.hold("asks p", {{"starts q"}});
    PoolPlan plan = probed(1, steps);
    plan.looksFor = std::chrono::hours(1);
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), plan, &figures);
    EXPECT_FALSE(steps.timedOut()) << "the helper never looked, or never took a/q";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_EQ(figures.helpersRung, 0u);
    EXPECT_GE(figures.listingsTaken, 3u);  // b, b/y and a/q
}

// Holds the walk at `a` until a helper has offered the subdirectories of
// `b` and started the first of them, and that helper until another has
// started one of the rest: which only a helper that took them from the
// first one's own requests can do. Records every listing started.
class Stolen final : public PoolProbe {
public:
    void walkAsks(const std::string& path) override {
        if (!path.ends_with("/a")) return;
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, holdAtMost, [&] { return firstStarted_; })) timedOut_ = true;
    }
    void helperStarts(const std::string& path) override {
        std::unique_lock lock(mutex_);
        if (!started_.insert(path).second) ++twice_;
        if (path.ends_with("/b/b01") || path.ends_with("/b/b17")) sibling_ = true;
        changed_.notify_all();
        if (!path.ends_with(first)) return;
        firstStarted_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, holdAtMost, [&] { return sibling_; })) timedOut_ = true;
    }
    void helperDone(const std::string&, bool) override {
        const std::lock_guard lock(mutex_);
        ++done_;
    }
    bool timedOut() {
        const std::lock_guard lock(mutex_);
        return timedOut_;
    }
    std::size_t started() {
        const std::lock_guard lock(mutex_);
        return started_.size();
    }
    std::size_t startedTwice() {
        const std::lock_guard lock(mutex_);
        return twice_;
    }
    std::size_t done() {
        const std::lock_guard lock(mutex_);
        return done_;
    }

private:
    static constexpr const char* first = "/b/b00";
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> started_;
    std::size_t twice_ = 0;
    std::size_t done_ = 0;
    bool firstStarted_ = false;
    bool sibling_ = false;
    bool timedOut_ = false;
};

// A helper whose own requests run dry takes those another offered, while
// that one is busy: the walk gets every listing once and right.
TEST(Prefetcher, HelperThatRunsDryTakesWhatAnotherOffered) {
    TempTree tree;
    tree.dir("a").dir("b");
    for (int i = 0; i < 4; ++i)
        tree.dir("a/a" + std::to_string(i)).file("a/a" + std::to_string(i) + "/f");
    for (int i = 0; i < 30; ++i) {
        const std::string sub = std::string(i < 10 ? "b/b0" : "b/b") + std::to_string(i);
        tree.dir(sub).file(sub + "/f");
    }
    Stolen probe;
    PoolStatistics figures;
    const std::string helped = walkRecorded(tree.root(), probed(2, probe), &figures);
    ASSERT_FALSE(probe.timedOut()) << "no helper took what another offered";
    EXPECT_EQ(helped, walkRecorded(tree.root(), 0));
    EXPECT_GE(figures.listingsStolen, 1u);
    EXPECT_EQ(probe.startedTwice(), 0u) << "a listing started twice";
    EXPECT_EQ(figures.listingsMade + figures.listingsGivenUp, probe.started());
    EXPECT_EQ(probe.done(), probe.started());
    EXPECT_LE(figures.listingsTaken, figures.listingsMade);
    RecordProperty("stolen", std::to_string(figures.listingsStolen));
}

// A helper that runs out of descriptors must not hand over a listing that
// says so: the walk remakes it, once descriptors are free again, and shows
// what the one-thread walk shows. The descriptors are taken, all of them,
// as the first helper starts, and given back as the walk is let go.
TEST(Prefetcher, ListingsShortOfDescriptorsAreLeftToTheWalk) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED: with every descriptor taken, the sanitizer runtime cannot make the "
                    "pipe it checks memory through and reports false errors; the plain and "
                    "ThreadSanitizer builds run this test";
#endif
    TempTree tree;
    makeNested(tree, "", 1);
    const std::string alone = walkRecorded(tree.root(), 0);
    ASSERT_EQ(alone.find("open files"), std::string::npos) << alone;
    std::vector<int> taken;
    Hold hold("d0", [](const Done& done) { return done.givenUp >= 1; });
    hold.firstStart = [&] {
        for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    };
    hold.released = [&] {
        for (const int fd : taken) ::close(fd);
    };
    std::string helped;
    PoolStatistics figures;
    ASSERT_NO_FATAL_FAILURE(withSpareDescriptors(
        64, [&] { helped = walkRecorded(tree.root(), probed(2, hold), &figures); }));
    ASSERT_TRUE(hold.heldUntilDone()) << "no helper gave up a listing";
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(helped, alone);
    EXPECT_GE(figures.listingsGivenUp, 1u);
}

// A range of status queries that a helper cannot finish (it runs out of
// memory) is not the caller's failure: the caller runs it again itself, and
// every index is done.
TEST(Prefetcher, RangeAHelperCannotFinishIsRunAgainByTheCaller) {
    Prefetcher pool(PoolPlan::fixed(4), ShowRule{});
    const std::thread::id caller = std::this_thread::get_id();
    constexpr std::size_t count = 64 * 1024;
    std::vector<std::atomic<int>> doneBy(count);  // 1: the caller, 2: a helper
    std::atomic<std::size_t> helperRanges{0};
    ReadCheck own;
    const QuerySplitter::Job job = [&](std::size_t begin, std::size_t end, ReadCheck&) {
        if (std::this_thread::get_id() != caller) {
            // Every other range a helper takes fails halfway through.
            if (helperRanges.fetch_add(1) % 2 == 0) {
                for (std::size_t k = begin; k < (begin + end) / 2; ++k) doneBy[k] = 2;
                throw std::bad_alloc();
            }
            for (std::size_t k = begin; k < end; ++k) doneBy[k] = 2;
            return;
        }
        // The caller's first range waits for a helper to take one, so that
        // some range is a helper's (at most holdAtMost, for a broken pool).
        const auto until = std::chrono::steady_clock::now() + holdAtMost;
        while (helperRanges.load() == 0 && std::chrono::steady_clock::now() < until) {
            ::usleep(1000);
        }
        for (std::size_t k = begin; k < end; ++k) doneBy[k] = 1;
    };
    EXPECT_NO_THROW(pool.split(count, job, own, nullptr));
    ASSERT_GT(pool.helpers(), 0u);
    std::size_t missing = 0;
    for (const std::atomic<int>& k : doneBy) missing += k == 0;
    EXPECT_EQ(missing, 0u);
    EXPECT_GT(helperRanges.load(), 0u);
}

// With only a few descriptors left, helpers that hold theirs can leave the
// walk's own thread short; it then lists again while they are held back, so
// no error line says what the one-thread walk would not.
TEST(Prefetcher, WalkShortOfDescriptorsWhileHelpersHoldThemListsAgain) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED: with every descriptor taken, the sanitizer runtime cannot make the "
                    "pipe it checks memory through and reports false errors; the plain and "
                    "ThreadSanitizer builds run this test";
#endif
    // Shallow, and deep enough that the pool keeps directories open for
    // the helpers to open their subdirectories from.
    for (const std::string below : {"", "n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n/n"}) {
        TempTree tree;
        std::string at;
        for (std::size_t k = 0; k < below.size(); k += 2) tree.dir(at += (at.empty() ? "n" : "/n"));
        const std::string base = at.empty() ? "" : at + "/";
        for (int d = 0; d < 12; ++d) {
            const std::string top = base + "t" + std::to_string(d);
            tree.dir(top);
            for (int i = 0; i < 12; ++i) {
                const std::string inner = top + "/s" + std::to_string(i);
                tree.dir(inner).file(inner + "/f");
            }
        }
        // The memory file of the error lines takes one; the walk's thread
        // then has two, enough for the one-thread walk and far fewer than
        // four helpers take.
        std::string alone, helped[3];
        ASSERT_NO_FATAL_FAILURE(withSpareDescriptors(3, [&] {
            alone = walkRecorded(tree.root(), 0);
            for (std::string& run : helped) run = walkRecorded(tree.root(), 4);
        }));
        ASSERT_NE(alone.find("t11/"), std::string::npos) << alone;
        ASSERT_EQ(alone.substr(alone.find("errors:")), "errors:\n");
        for (const std::string& run : helped) EXPECT_EQ(run, alone) << below;
    }
}

// A chain deeper than the directories the walk keeps open (the innermost
// levels and one every so many further up), with a sibling directory and a
// link to it at every level: coming back up, each sibling is opened from a
// directory kept further up, by several components, some through the link;
// the chain passes PATH_MAX on the way down. With no descriptor to spare
// (every directory opened by its path, as the walk did before it kept any)
// the walk must give the same entries and error lines, alone and with
// helpers.
TEST(Prefetcher, ChainDeeperThanTheDirectoriesKeptOpenMatchesTheWalkByPath) {
    TempTree tree;
    tree.dir("c");
    int fd = ::open(tree.path("c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(24, 'c');  // past PATH_MAX below about 160 levels
    for (int level = 0; level < 200; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        ASSERT_EQ(::mkdirat(fd, "e", 0755), 0);
        const int file = ::openat(fd, "e/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::symlinkat("e", fd, "l"), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);

    const std::string helped = walkRecorded(tree.root(), 4);
    const std::string kept = walkRecorded(tree.root(), 0);
    EXPECT_EQ(helped, kept);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED (the walk by path): with every descriptor taken, the sanitizer "
                    "runtime cannot make the pipe it checks memory through and reports false "
                    "errors; the plain and ThreadSanitizer builds run the whole test";
#endif
    // The memory file of the error lines takes one; the four left are the
    // walk's own, none to keep open.
    std::string byPath;
    ASSERT_NO_FATAL_FAILURE(
        withSpareDescriptors(5, [&] { byPath = walkRecorded(tree.root(), 0); }));
    const std::string errors = byPath.substr(byPath.find("errors:"));
    EXPECT_NE(errors.find("file name too long"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("open "), std::string::npos) << errors;
    EXPECT_GT(std::count(byPath.begin(), byPath.end(), '\n'), 3 * 150);
    EXPECT_EQ(kept, byPath);
}

}  // namespace
