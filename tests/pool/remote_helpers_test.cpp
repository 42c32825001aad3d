#include "pool/remote_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pool/prefetch.hpp"
#include "support/temp_tree.hpp"
#include "support/walk_record.hpp"
#include "walk/walk.hpp"

namespace {

using e2e::TempTree;

// Remote helpers that list on this process, one Lister for each proxy, as
// a remote rank would: by the request's path alone. After `answers` calls
// a proxy stops answering.
class LocalRemote final : public RemoteHelpers {
public:
    LocalRemote(unsigned proxies, unsigned answers = ~0u)
        : answers_(answers), calls_(std::make_unique<std::atomic<unsigned>[]>(proxies)) {
        for (unsigned k = 0; k < proxies; ++k) listers_.push_back(std::make_unique<Lister>());
    }
    unsigned proxies() const override { return static_cast<unsigned>(listers_.size()); }
    Outcome list(unsigned proxy, const ListRequest& request, const ShowRule& rule, Listing& out,
                 Wait&) override {
        const unsigned call = calls_[proxy].fetch_add(1) + 1;
        if (request.from != -1 || request.keep != nullptr || request.isStart) {
            misdirected_.fetch_add(1);
        }
        if (call > answers_) return Outcome::lost;
        listers_[proxy]->list(request, rule, out);
        answered_.fetch_add(1);
        return Outcome::listed;
    }
    unsigned calls(unsigned proxy) const { return calls_[proxy].load(); }
    unsigned answered() const { return answered_.load(); }
    unsigned misdirected() const { return misdirected_.load(); }

private:
    const unsigned answers_;
    std::vector<std::unique_ptr<Lister>> listers_;
    std::unique_ptr<std::atomic<unsigned>[]> calls_;
    std::atomic<unsigned> answered_{0};
    std::atomic<unsigned> misdirected_{0};
};

// Remote helpers that never answer by themselves: each request waits
// until the proxy withdraws it (at most a minute: a hang guard, after which
// the proxy counts its remote lost).
class Unanswering final : public RemoteHelpers {
public:
    explicit Unanswering(unsigned proxies) : proxies_(proxies) {}
    unsigned proxies() const override { return proxies_; }
    Outcome list(unsigned, const ListRequest&, const ShowRule&, Listing&, Wait& wait) override {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!wait.withdraw()) {
            if (std::chrono::steady_clock::now() > guard) {
                lost_.fetch_add(1);
                return Outcome::lost;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        withdrawn_.fetch_add(1);
        return Outcome::withdrawn;
    }
    unsigned withdrawn() const { return withdrawn_.load(); }
    unsigned lost() const { return lost_.load(); }

private:
    const unsigned proxies_;
    std::atomic<unsigned> withdrawn_{0};
    std::atomic<unsigned> lost_{0};
};

// Counts the listings the pool's threads settled, made or given back, for
// a test to wait on (at most a minute: never, unless the pool is broken).
class Settled final : public PoolProbe {
public:
    void helperDone(const std::string&, bool) override {
        {
            const std::lock_guard lock(mutex_);
            ++done_;
        }
        changed_.notify_all();
    }
    bool awaitFirst() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return done_ >= 1; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned done_ = 0;
};

// Installed for the walks of one test.
class Installed {
public:
    explicit Installed(RemoteHelpers& remote) { useRemoteHelpers(&remote); }
    ~Installed() { useRemoteHelpers(nullptr); }
};

// The shown lines and error lines of a walk with `helpers` threads of its
// own, and how many listings it took made ahead.
struct Walked {
    std::string text;
    std::size_t takenAhead = 0;
};
Walked walkRecorded(const std::string& start, unsigned helpers, const ShowRule& rule = {}) {
    const e2e::RecordedWalk walk = e2e::recordWalk(start, PoolPlan::fixed(helpers), rule);
    return Walked{walk.text, walk.statistics.listingsTaken};
}

// Many directories to list ahead, with what changes a listing: links to
// directories (one a loop), a dangling link, old entries a date leaves
// out, names that are no plain text.
void makeTree(TempTree& tree) {
    for (int t = 0; t < 12; ++t) {
        std::string top = "t";  // not "t" + ...: a false -Wrestrict in g++ 12 at -O3
        top += std::to_string(t);
        tree.dir(top);
        for (int i = 0; i < 12; ++i) {
            const std::string inner = top + "/s" + std::to_string(i);
            tree.dir(inner).file(inner + "/f").file(inner + "/line\nfeed\xff");
            tree.file(inner + "/old").mtime(inner + "/old", 1420070400);
        }
        tree.symlink(top + "/up", "..").symlink(top + "/s0/across", "../../t0/s1");
    }
    tree.symlink("dangling", "nowhere");
}

TEST(RemoteHelpers, WalkTakingTheirListingsMatchesTheWalkAlone) {
    TempTree tree;
    makeTree(tree);
    const ShowRule since2020{Instant{1577836800, 0}};
    for (const ShowRule& rule : {ShowRule{}, since2020}) {
        const Walked alone = walkRecorded(tree.root(), 0, rule);
        for (const unsigned helpers : {0u, 2u}) {
            LocalRemote remote(3);
            const Installed installed(remote);
            const Walked walked = walkRecorded(tree.root(), helpers, rule);
            EXPECT_EQ(walked.text, alone.text) << helpers << " helpers";
            EXPECT_EQ(remote.misdirected(), 0u);
        }
    }
}

// A proxy whose remote stops answering gives its request back: the walk
// makes it itself, and the proxy takes no more.
TEST(RemoteHelpers, ThoseThatStopAnsweringLeaveTheirListingsToTheWalk) {
    TempTree tree;
    makeTree(tree);
    const Walked alone = walkRecorded(tree.root(), 0);
    for (const unsigned answers : {0u, 3u}) {
        LocalRemote remote(3, answers);
        const Installed installed(remote);
        EXPECT_EQ(walkRecorded(tree.root(), 0).text, alone.text) << answers << " answers";
        for (unsigned k = 0; k < remote.proxies(); ++k) EXPECT_LE(remote.calls(k), answers + 1);
    }
}

// Holds the walk's first request for a listing made ahead until proxies
// or helpers have claimed `claims` listings (at most a minute: a hang
// guard), so that a proxy has work the walk comes to wait for.
class Claimed final : public PoolProbe {
public:
    explicit Claimed(std::size_t claims) : claims_(claims) {}
    void helperStarts(const std::string&) override {
        {
            const std::lock_guard lock(mutex_);
            ++claimed_;
        }
        changed_.notify_all();
    }
    void walkAsks(const std::string&) override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return claimed_ >= claims_; });
    }

private:
    const std::size_t claims_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t claimed_ = 0;
};

// The walk waiting for a listing a remote helper has not brought does not
// wait on it: the proxy makes it itself, here, and the output is the walk
// alone's.
TEST(RemoteHelpers, ListingTheWalkWaitsForIsMadeHereRatherThanAwaited) {
    TempTree tree;
    makeTree(tree);
    const Walked alone = walkRecorded(tree.root(), 0);
    for (const unsigned helpers : {0u, 2u}) {
        Unanswering remote(3);
        const Installed installed(remote);
        // With no helpers, the one proxy taking work makes its first here (to
        // see whether listings here wait) and asks the remote for the next,
        // which the walk then waits for.
        Claimed claimed(helpers == 0 ? 2 : 1);
        PoolPlan plan = PoolPlan::fixed(helpers);
        plan.probe = &claimed;
        // Listings made here are quick however busy the machine is.
        plan.waitedAfter = std::chrono::hours{24};
        EXPECT_EQ(e2e::recordWalk(tree.root(), plan).text, alone.text) << helpers << " helpers";
        EXPECT_EQ(remote.lost(), 0u) << helpers << " helpers";
        if (helpers == 0) {
            EXPECT_GE(remote.withdrawn(), 1u);  // the one proxy claimed
        }
    }
}

// What a proxy brings is handed over as a helper's listing would be; under
// a cap no listing fits in, it is given back and the walk makes it, unless
// the walk was waiting for it. The pool is driven by hand, and the first
// listing a proxy settled awaited (not timed), so that the walk's thread
// cannot overtake them.
TEST(RemoteHelpers, ListingsTheyBringAreHandedOverWithinTheCap) {
    TempTree tree;
    makeTree(tree);
    for (const std::size_t cap : {prefetchBytes, std::size_t{1}}) {
        LocalRemote remote(2);
        Settled settled;
        PoolPlan plan = PoolPlan::fixed(0);
        plan.byteCap = cap;
        plan.remote = &remote;
        plan.probe = &settled;
        Prefetcher pool(plan, ShowRule{});
        Lister lister;
        Listing root;
        lister.list(startRequest(tree.root(), tree.root()), ShowRule{}, root);
        const Ancestry chain(root.self, Ancestry());
        pool.offer(0, tree.root(), root, chain);
        ASSERT_TRUE(settled.awaitFirst());
        std::size_t taken = 0;
        for (int t = 1; t < 12; ++t) {  // t0, the first, is left to the walk's thread
            const std::string path = tree.root() + "/t" + std::to_string(t);
            Listing out, direct;
            if (!pool.take(1, path, out)) continue;
            ++taken;
            lister.list(childRequest(path, {}, false), ShowRule{}, direct);
            EXPECT_EQ(out.names, direct.names) << path;
            EXPECT_EQ(out.entries.size(), direct.entries.size()) << path;
        }
        const PoolStatistics figures = pool.statistics();
        EXPECT_EQ(figures.helpers, 0u);
        EXPECT_EQ(figures.listingsTaken, taken);
        if (cap == 1) {
            // The first one settled was given back; made, if any, only
            // those the walk waited for, which it took, and after each the
            // one it was to enter next (its first subdirectory, which this
            // walk by hand leaves out).
            EXPECT_GE(figures.listingsGivenUp, 1u);
            EXPECT_GE(figures.listingsMade, taken);
            EXPECT_LE(figures.listingsMade, 2 * taken);
        } else {
            EXPECT_GE(taken, 1u);  // the one settled first, at least
        }
    }
}

// Remote helpers whose first request is answered only once the test opens
// the gate, and then withdrawn, as when the walk came to wait for it; the
// others are listed on this process, as LocalRemote's. The wait is guarded
// (a minute: never, unless the test is broken), after which it is lost.
class WithdrawnOnCue final : public RemoteHelpers {
public:
    unsigned proxies() const override { return 1; }
    Outcome list(unsigned, const ListRequest& request, const ShowRule& rule, Listing& out,
                 Wait&) override {
        std::unique_lock lock(mutex_);
        if (calls_++ > 0) {
            lock.unlock();
            lister_.list(request, rule, out);
            return Outcome::listed;
        }
        asked_ = request.path;
        changed_.notify_all();
        const bool cued = changed_.wait_for(lock, std::chrono::minutes(1), [&] { return open_; });
        return cued ? Outcome::withdrawn : Outcome::lost;
    }
    // The path of the first request, once it is asked (empty at the guard).
    std::string awaitAsked() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return !asked_.empty(); });
        return asked_;
    }
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    Lister lister_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned calls_ = 0;
    std::string asked_;
    bool open_ = false;
};

// Records, for each path, whether the listing settled was made ahead, and
// lets a test wait for one (a minute: never, unless the pool is broken).
class SettledPaths final : public PoolProbe {
public:
    void helperDone(const std::string& path, bool made) override {
        {
            const std::lock_guard lock(mutex_);
            made_.emplace_back(path, made);
        }
        changed_.notify_all();
    }
    // Whether the listing of `path` was made; unset at the guard.
    std::optional<bool> awaitDone(const std::string& path) {
        std::unique_lock lock(mutex_);
        std::optional<bool> made;
        changed_.wait_for(lock, std::chrono::minutes(1), [&] {
            for (const auto& [done, was] : made_) {
                if (done == path) made = was;
            }
            return made.has_value();
        });
        return made;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, bool>> made_;
};

// While the walk's thread has the pool paused to make a listing again
// that ran short of descriptors, a proxy whose remote listing is withdrawn
// must not make it here (its descriptors are what the walk may lack): it
// gives it back, and the walk, resumed, makes it as the walk alone would.
// The pool is driven by hand, the steps in order by the probe and the gate.
TEST(RemoteHelpers, ProxyMakesNothingHereWhileThePoolIsPaused) {
    TempTree tree;
    makeTree(tree);
    WithdrawnOnCue remote;
    SettledPaths settled;
    PoolPlan plan = PoolPlan::fixed(0);
    plan.remote = &remote;
    plan.probe = &settled;
    Prefetcher pool(plan, ShowRule{});
    Lister lister;
    Listing root;
    lister.list(startRequest(tree.root(), tree.root()), ShowRule{}, root);
    pool.offer(0, tree.root(), root, Ancestry(root.self, Ancestry()));
    // The proxy's first listing is a sample made here; its second is asked
    // of the remote helper, and held there.
    const std::string withdrawn = remote.awaitAsked();
    ASSERT_FALSE(withdrawn.empty()) << "the proxy asked its remote helper nothing";
    pool.pause();
    remote.open();
    const std::optional<bool> made = settled.awaitDone(withdrawn);
    ASSERT_TRUE(made.has_value()) << "the proxy never settled " << withdrawn;
    EXPECT_FALSE(*made) << withdrawn << " was made here while the pool was paused";
    pool.resume();
    for (int t = 1; t < 12; ++t) {  // t0, the first, is left to the walk's thread
        const std::string path = tree.root() + "/t" + std::to_string(t);
        Listing out, direct;
        lister.list(childRequest(path, {}, false), ShowRule{}, direct);
        if (!pool.take(1, path, out)) out = direct;  // made by the walk's thread
        EXPECT_EQ(out.names, direct.names) << path;
        EXPECT_EQ(out.entries.size(), direct.entries.size()) << path;
    }
}

}  // namespace
