#include "walk/prefetch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/error_logger.hpp"
#include "e2e/e2e_support.hpp"
#include "sys/platform.hpp"
#include "walk/path.hpp"
#include "walk/walk.hpp"

namespace {

using e2e::TempTree;

// The walk's use of the pool, without the walk: every directory taken in
// depth-first order, made on this thread when the pool hands nothing back.
struct Visit {
    std::string path;
    bool taken;  // made ahead by a helper
    Listing listing;
};

std::vector<Visit> walkThrough(Prefetcher& pool, const std::string& start) {
    Lister lister;
    std::vector<Visit> visits;
    std::function<void(std::size_t, const std::string&, const Ancestry&, const Listing&)> descend =
        [&](std::size_t depth, const std::string& path, const Ancestry& chain,
            const Listing& listing) {
            for (const ListedEntry& e : listing.entries) {
                const Descent descent = descentInto(listing, e, chain);
                if (descent == Descent::none) continue;
                const Identity id = listing.identities[e.identity];
                std::string child = path;
                appendEntry(child, listing.name(e));
                Visit visit{child, false, {}};
                if (descent == Descent::loop) {
                    EXPECT_FALSE(pool.take(depth + 1, child, visit.listing))
                        << child << " is a loop";
                    continue;
                }
                const Ancestry own(id, chain);
                visit.taken = pool.take(depth + 1, child, visit.listing);
                if (!visit.taken) {
                    lister.list(childRequest(child, id, false), ShowRule{}, visit.listing);
                    pool.offer(depth + 1, child, visit.listing, own);
                }
                visits.push_back(std::move(visit));
                const Listing copy = visits.back().listing;  // visits grows below
                descend(depth + 1, child, own, copy);
            }
        };
    Listing root;
    lister.list(startRequest(start, start), ShowRule{}, root);
    const Ancestry chain(root.self, Ancestry());
    pool.offer(0, start, root, chain);
    descend(0, start, chain, root);
    return visits;
}

void makeNested(TempTree& tree, const std::string& rel, int depth) {
    for (int i = 0; i < 4; ++i) {
        const std::string child = (rel.empty() ? "" : rel + "/") + "d" + std::to_string(i);
        tree.dir(child).file(child + "/f");
        if (depth > 0) makeNested(tree, child, depth - 1);
    }
    tree.symlink((rel.empty() ? "" : rel + "/") + "up", ".");  // a loop to itself
}

// Deep in a tree, the helpers open a directory's subdirectories from it,
// kept open, whichever helper lists them: opened by their paths instead,
// each open would cost the whole depth. The listings are those made alone.
TEST(Prefetcher, DeepSubdirectoriesAreOpenedFromTheirDirectoryKeptOpen) {
    TempTree tree;
    std::string at = "n";
    tree.dir(at);
    for (std::size_t k = 0; k < sharedFromLevels; ++k) tree.dir(at += "/n");
    makeNested(tree, at, 2);
    Prefetcher pool(4, ShowRule{});
    const std::vector<Visit> visits = walkThrough(pool, tree.root());
    ASSERT_EQ(visits.size(), sharedFromLevels + 1 + 4 + 16 + 64);
    Lister lister;
    for (const Visit& v : visits) {
        Listing direct;
        lister.list(childRequest(v.path, {}, false), ShowRule{}, direct);
        EXPECT_EQ(v.listing.names, direct.names) << v.path;
    }
    if (pool.listingsTaken() == 0) GTEST_SKIP() << "SKIPPED: no helper made a listing ahead";
    EXPECT_GT(pool.listingsOpenedFromKept(), 0u);
    RecordProperty("opened_from_kept", std::to_string(pool.listingsOpenedFromKept()));
}

// With a cap of one byte no listing fits ahead, and the helpers give up
// every one they start; the walk must still get every listing, right, and
// never wait forever.
TEST(Prefetcher, TinyCapStillHandsOverEveryListingInOrder) {
    TempTree tree;
    makeNested(tree, "", 3);
    Prefetcher pool(4, ShowRule{}, 1);
    const std::vector<Visit> visits = walkThrough(pool, tree.root());
    ASSERT_GT(pool.helpers(), 0u);
    ASSERT_EQ(visits.size(), 4u + 16 + 64 + 256);
    Lister lister;
    std::size_t taken = 0;
    for (const Visit& v : visits) {
        Listing direct;
        lister.list(childRequest(v.path, {}, false), ShowRule{}, direct);
        EXPECT_EQ(v.listing.names, direct.names) << v.path;
        EXPECT_EQ(v.listing.entries.size(), direct.entries.size()) << v.path;
        taken += v.taken;
    }
    RecordProperty("made_ahead", std::to_string(taken));
}

// Helpers whose listings wait (counted here as every listing waiting) are
// joined by more while all are busy and directories wait to be listed, up
// to the most allowed; the helpers started during the walk hand over
// listings like the first.
TEST(Prefetcher, HelpersWhoseListingsWaitAreJoinedByMore) {
    if (usableCpus() < 2) {
        GTEST_SKIP() << "SKIPPED: on one CPU a woken helper waits for the walk's thread to "
                        "give up the CPU, so the pool is seldom found with every helper busy";
    }
    TempTree tree;
    makeNested(tree, "", 4);
    // A helper that keeps ahead of the walk is free whenever the walk looks,
    // and rightly none is added: on a loaded machine that can last a whole
    // walk, so a few walks are allowed for the pool to be found busy.
    unsigned most = 0;
    for (int attempt = 0; attempt < 8 && most <= 1; ++attempt) {
        Prefetcher pool(1, ShowRule{}, prefetchBytes, false, 6, std::chrono::nanoseconds{0});
        ASSERT_EQ(pool.helpers(), 0u);  // each started as it is needed
        const std::vector<Visit> visits = walkThrough(pool, tree.root());
        ASSERT_EQ(visits.size(), 4u + 16 + 64 + 256 + 1024);
        EXPECT_LE(pool.helpers(), 6u);
        most = std::max(most, pool.helpers());
        Lister lister;
        for (const Visit& v : visits) {
            Listing direct;
            lister.list(childRequest(v.path, {}, false), ShowRule{}, direct);
            EXPECT_EQ(v.listing.names, direct.names) << v.path;
            EXPECT_EQ(v.listing.entries.size(), direct.entries.size()) << v.path;
        }
    }
    EXPECT_GT(most, 1u) << "no helper was added while every listing waited, in 8 walks";
    RecordProperty("helpers", std::to_string(most));

    // Listings that never wait add none.
    Prefetcher calm(1, ShowRule{}, prefetchBytes, false, 6, std::chrono::hours{1});
    walkThrough(calm, tree.root());
    EXPECT_EQ(calm.helpers(), 1u);
}

// The cap holds the listings made ahead together with those being made, as
// they grow: a directory too large for the cap by itself is never made
// ahead (its helper gives it up as its names are read), small ones still
// are, and the walk gets every listing right.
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
    Prefetcher pool(4, ShowRule{}, cap);
    const std::vector<Visit> visits = walkThrough(pool, tree.root());
    ASSERT_GT(pool.helpers(), 0u);
    ASSERT_EQ(visits.size(), 8u + 4 * 20);
    Lister lister;
    std::size_t takenBig = 0, taken = 0;
    for (const Visit& v : visits) {
        Listing direct;
        lister.list(childRequest(v.path, {}, false), ShowRule{}, direct);
        EXPECT_EQ(v.listing.names, direct.names) << v.path;
        EXPECT_EQ(v.listing.entries.size(), direct.entries.size()) << v.path;
        taken += v.taken;
        if (v.path.find("/big") != std::string::npos) takenBig += v.taken;
    }
    EXPECT_EQ(takenBig, 0u) << "a listing larger than the cap was made ahead";
    EXPECT_LE(pool.peakBytesAhead(), cap);
    EXPECT_GT(pool.peakBytesAhead(), 0u);
    RecordProperty("made_ahead", std::to_string(taken));
    RecordProperty("peak_bytes_ahead", std::to_string(pool.peakBytesAhead()));
}

// A helper that runs out of descriptors must not hand over a listing that
// says so: the walk remakes it and reports what the one-thread walk would.
TEST(Prefetcher, ListingsShortOfDescriptorsAreLeftToTheWalk) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED: with every descriptor taken, the sanitizer runtime cannot make the "
                    "pipe it checks memory through and reports false errors; the plain and "
                    "ThreadSanitizer builds run this test";
#endif
    TempTree tree;
    makeNested(tree, "", 0);
    Lister lister;
    Listing root;
    lister.list(startRequest(tree.root(), tree.root()), ShowRule{}, root);
    ASSERT_EQ(root.entries.size(), 5u);

    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor becomes the limit, so that every open fails.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    {
        Prefetcher pool(2, ShowRule{});
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        pool.offer(0, tree.root(), root, Ancestry(root.self, Ancestry()));
        ASSERT_GT(pool.helpers(), 0u);
        // Give the helpers time to try (a slow machine only makes the test
        // weaker: a listing not started yet is left to the walk as well).
        ::usleep(200 * 1000);
        for (int i = 0; i < 4; ++i) {
            Listing listing;
            const std::string child = tree.root() + "/d" + std::to_string(i);
            EXPECT_FALSE(pool.take(1, child, listing)) << child << " was handed over";
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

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

// A range of status queries that a helper cannot finish (it runs out of
// memory) is not the caller's failure: the caller runs it again itself, and
// every index is done.
TEST(Prefetcher, RangeAHelperCannotFinishIsRunAgainByTheCaller) {
    Prefetcher pool(4, ShowRule{});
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
        // The caller's first range waits (a while at most) for a helper to
        // take one, so that some range is a helper's.
        for (int wait = 0; helperRanges.load() == 0 && wait < 2000; ++wait) ::usleep(1000);
        for (std::size_t k = begin; k < end; ++k) doneBy[k] = 1;
    };
    EXPECT_NO_THROW(pool.split(count, job, own));
    ASSERT_GT(pool.helpers(), 0u);
    std::size_t missing = 0;
    for (const std::atomic<int>& k : doneBy) missing += k == 0;
    EXPECT_EQ(missing, 0u);
    EXPECT_GT(helperRanges.load(), 0u);
}

// What a walk showed, one line per call, and the error lines it wrote.
class Record final : public WalkVisitor {
public:
    void entry(std::string_view name, FileType type, bool last) override {
        text += std::string(name) + (type == FileType::directory ? "/" : "") +
                (last ? " last\n" : "\n");
    }
    void leave() override { text += "..\n"; }
    std::string text;
};

std::string walkRecorded(const std::string& start, unsigned helpers) {
    const int errors = ::memfd_create("errors", MFD_CLOEXEC);
    if (errors < 0) throw std::runtime_error("memfd_create");
    Logger logger(errors, "", 0, false);
    Record record;
    Walker(logger, helpers).walk(start, ShowRule{}, record);
    std::string lines;
    char buffer[4096];
    ssize_t n;
    ::lseek(errors, 0, SEEK_SET);
    while ((n = ::read(errors, buffer, sizeof buffer)) > 0) lines.append(buffer, n);
    ::close(errors);
    return record.text + "errors:\n" + lines;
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

// The point of the helpers: on several CPUs, a walk of a tree of many
// directories takes listings they made ahead. Helpers that never make one
// give the same bytes, only many times slower, so the bytes cannot tell;
// the count does (a count, not a timing: one made ahead is enough).
TEST(Prefetcher, WalkOnSeveralCpusTakesListingsMadeAhead) {
    if (usableCpus() < 2) {
        GTEST_SKIP() << "SKIPPED: the test process may use one CPU only, so the walk starts no "
                        "helper threads";
    }
    TempTree tree;
    for (int t = 0; t < 40; ++t) {
        const std::string top = std::string("t").append(std::to_string(t));
        tree.dir(top);
        for (int i = 0; i < 25; ++i) {
            const std::string inner = top + "/s" + std::to_string(i);
            tree.dir(inner).file(inner + "/f").file(inner + "/g");
        }
    }
    const int errors = ::memfd_create("errors", MFD_CLOEXEC);
    ASSERT_GE(errors, 0);
    Logger logger(errors, "", 0, false);
    Record record;
    Walker walker(logger);  // the helpers the machine gives, as the program starts them
    walker.walk(tree.root(), ShowRule{}, record);
    EXPECT_EQ(std::count(record.text.begin(), record.text.end(), '/'), 40 + 40 * 25);
    EXPECT_GT(walker.listingsTakenAhead(), 0u) << "no listing of 1,040 directories was made ahead";
    RecordProperty("taken_ahead", std::to_string(walker.listingsTakenAhead()));

    Walker alone(logger, 0);
    Record same;
    alone.walk(tree.root(), ShowRule{}, same);
    EXPECT_EQ(alone.listingsTakenAhead(), 0u);
    EXPECT_EQ(same.text, record.text);
    ::close(errors);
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
