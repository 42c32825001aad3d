// The walk with helper threads against the one-thread walk: on generated
// trees full of what makes the order and the error lines tricky, both must
// give the same merged stream, exit status and output.json, byte for byte.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "sys/platform.hpp"

namespace {

using e2e::RunOptions;
using e2e::RunResult;
using e2e::TempTree;

constexpr std::int64_t oldTime = 1420070400;  // 2015-01-01
constexpr std::int64_t newTime = 1735689600;  // 2025-01-01
const std::string cutoff = "2021-01-01";

// The error lines' clock fields are the one thing that may differ.
std::string maskClock(const std::string& merged) {
    std::string masked;
    for (const std::string& line : e2e::splitLines(merged)) {
        const auto header = e2e::parseErrorHeader(line);
        if (header) {
            masked += "ERROR: YYYY/MM/DD hh:mm:ss " + line.substr(line.find(' ', 18) + 1);
        } else {
            masked += line;
        }
    }
    return masked;
}

// Equal texts, or the place where they part, without printing both whole.
::testing::AssertionResult same(const std::string& parallel, const std::string& single) {
    if (parallel == single) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < parallel.size() && at < single.size() && parallel[at] == single[at]) ++at;
    const std::size_t from = at < 200 ? 0 : at - 200;
    return ::testing::AssertionFailure()
           << "they part at byte " << at << " (sizes " << parallel.size() << " and "
           << single.size() << ");\nwith helpers: [" << parallel.substr(from, 400)
           << "]\none thread:   [" << single.substr(from, 400) << "]";
}

// Builds a random tree from `seed`: nested directories with hidden names,
// names that sort by their bytes, links to ancestors, siblings and nowhere,
// unreadable directories and files, old and new times.
class TreeMaker {
public:
    TreeMaker(TempTree& tree, unsigned seed) : tree_(tree), random_(seed) {}

    void directory(const std::string& rel, int depth) {
        const int count = pick(0, depth == 0 ? 40 : 16);
        for (int i = 0; i < count; ++i) {
            const std::string child = (rel.empty() ? "" : rel + "/") + name(i);
            const int kind = pick(0, 99);
            if (kind < 30 && depth < 6) {
                tree_.dir(child);
                directory(child, depth + 1);
                if (pick(0, 9) == 0) tree_.chmod(child, pick(0, 1) ? 0311 : 0);
            } else if (kind < 32) {
                tree_.symlink(child, ancestorLink(depth));
            } else if (kind < 33) {
                tree_.symlink(child, name(pick(0, count)));  // a sibling, if it is made
            } else if (kind < 34) {
                tree_.symlink(child, "nowhere");
            } else if (kind < 38) {
                tree_.file(child, {}, 0);
            } else {
                tree_.file(child);
            }
            if (kind >= 34 || kind < 30) tree_.mtime(child, pick(0, 1) ? oldTime : newTime);
        }
        if (!rel.empty()) tree_.mtime(rel, pick(0, 4) ? newTime : oldTime);
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string ancestorLink(int depth) {
        std::string target;
        for (int up = pick(0, depth); up > 0; --up) target += "../";  // never above the start
        return target + ".";
    }

    std::string name(int i) {
        static const char* const stems[] = {"a",   "B", ".hidden", "z",  "\xc3\xa9t\xc3\xa9",
                                            "a b", "~", "\xff",    "-x", "a.txt",
                                            ".~",  "Zz"};
        return std::string(stems[pick(0, 11)]) + std::to_string(i);
    }

    TempTree& tree_;
    std::mt19937 random_;
};

struct Outcome {
    std::string merged;
    int exitCode;
    std::string document;
};

// A program and the CPUs it may use.
struct Walk {
    std::string program;  // empty: the program under test
    unsigned cpus;
    const char* label;
};

Outcome runOn(const Walk& walk, const std::vector<std::string>& args, bool json, TempTree& work,
              RunOptions options = {.asNobody = true}) {
    options.cwd = work.root();
    options.merge = true;
    options.cpus = walk.cpus;
    options.program = walk.program;
    const RunResult r = e2e::run(args, options);
    EXPECT_EQ(r.signal, 0);
    Outcome outcome{maskClock(r.out), r.exitCode, {}};
    if (json && ::access(work.path("output.json").c_str(), F_OK) == 0) {
        outcome.document = e2e::readFile(work.path("output.json"));
        ::unlink(work.path("output.json").c_str());
    } else if (json) {
        outcome.document = "(no output.json)";
    }
    return outcome;
}

unsigned severalCpus() { return std::min(e2e::availableCpus(), 8u); }

// Both walks, with `options`, give the same merged stream, exit status and
// document, in both modes; with `mustComplete`, the `right` walk must have
// ended with status 0 (the case is one where it succeeds).
void expectSame(const std::string& start, const std::string& what, const Walk& left,
                const Walk& right, const RunOptions& options = {.asNobody = true},
                bool mustComplete = false) {
    TempTree work;
    work.chmod("", 0777);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(what + (json ? ", JSON mode; " : ", text mode; ") + left.label + " against " +
                     right.label);
        const std::vector<std::string> args =
            json ? std::vector<std::string>{"-j", start} : std::vector<std::string>{start, cutoff};
        Outcome one = runOn(right, args, json, work, options);
        Outcome many = runOn(left, args, json, work, options);
        if (many.merged != one.merged || many.document != one.document) {
            // Once more: the kernel itself may answer "too many levels of
            // symbolic links" for a path through more than twenty links
            // now and then, when its lockless lookup gives way to the
            // locked one and the links it followed count twice. A fault of
            // the walk's shows again.
            one = runOn(right, args, json, work, options);
            many = runOn(left, args, json, work, options);
        }
        if (mustComplete) {
            ASSERT_EQ(one.exitCode, 0) << one.merged.substr(0, 2000);
        }
        EXPECT_TRUE(same(many.merged, one.merged));
        EXPECT_EQ(many.exitCode, one.exitCode);
        EXPECT_TRUE(same(many.document, one.document));
    }
}

// On one CPU and on several, with `options`.
void expectSameOnBothPaths(const std::string& start, const std::string& what,
                           const RunOptions& options = {.asNobody = true},
                           bool mustComplete = false) {
    expectSame(start, what, Walk{{}, severalCpus(), "with helpers"}, Walk{{}, 1, "one thread"},
               options, mustComplete);
}

#define REQUIRE_SEVERAL_CPUS()                                                             \
    do {                                                                                   \
        E2E_REQUIRE_UNPRIVILEGED();                                                        \
        if (e2e::availableCpus() < 2) {                                                    \
            GTEST_SKIP() << "SKIPPED: the test process may use one CPU only, so there is " \
                            "no walk with helper threads to compare";                      \
        }                                                                                  \
    } while (0)

TEST(ParallelWalk, RandomTreesMatchTheOneThreadWalk) {
    REQUIRE_SEVERAL_CPUS();
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        TempTree tree;
        TreeMaker(tree, seed).directory("", 0);
        expectSameOnBothPaths(tree.root(), "seed " + std::to_string(seed));
    }
}

// One directory with more names than the walk lists on one thread, among
// them hidden, unreadable, dangling and subdirectory entries, so its status
// queries are shared out in ranges that must be put back in order.
// Returns the start.
std::string makeWideDirectory(TempTree& tree) {
    tree.dir("w");
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "w/" + std::to_string(i * 7919 % 20000);
        switch (i % 97) {
            case 0: tree.file(name, {}, 0); break;
            case 1: tree.symlink(name, "nowhere"); break;
            case 2: tree.dir(name).file(name + "/inner"); break;
            case 3: tree.file("w/." + std::to_string(i)); break;
            default: tree.file(name).mtime(name, i % 3 ? newTime : oldTime);
        }
    }
    tree.file("w/~~~greatest-is-hidden-next");
    tree.file("w/.~~~~");
    return tree.path("w");
}

TEST(ParallelWalk, WideDirectoryMatchesTheOneThreadWalk) {
    REQUIRE_SEVERAL_CPUS();
    TempTree tree;
    expectSameOnBothPaths(makeWideDirectory(tree), "wide directory");
}

// Paths past the system's length limit, and a chain of links that passes
// the limit on links followed.
void makeDeepChains(TempTree& tree) {
    tree.dir("deep");
    // Made through descriptors: the deeper levels have no path short enough
    // to name them.
    int fd = ::open(tree.path("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 150; ++level) {
        const std::string name(30, static_cast<char>('a' + level % 26));
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        if (level % 40 == 0) {
            ASSERT_EQ(::symlinkat("..", fd, "up"), 0);  // to an ancestor: a loop
        }
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
    tree.dir("chain");
    for (int i = 0; i <= 45; ++i) {
        tree.dir("chain/d" + std::to_string(i));
        tree.symlink("chain/d" + std::to_string(i) + "/n", "../d" + std::to_string(i + 1));
    }
    tree.dir("chain/d46");
}

TEST(ParallelWalk, DeepChainsMatchTheOneThreadWalk) {
    REQUIRE_SEVERAL_CPUS();
    TempTree tree;
    makeDeepChains(tree);
    expectSameOnBothPaths(tree.root(), "deep chains");
}

// `top` directories of `inner` subdirectories, each holding `files` files.
void manyDirectories(TempTree& tree, int top, int inner, int files) {
    for (int t = 0; t < top; ++t) {
        const std::string outer = "t" + std::to_string(t);
        tree.dir(outer);
        for (int i = 0; i < inner; ++i) {
            const std::string dir = outer + "/s" + std::to_string(i);
            tree.dir(dir);
            for (int f = 0; f < files; ++f) tree.file(dir + "/f" + std::to_string(f));
        }
    }
}

// Descriptors 3 to 19 left open by the parent, and a limit that leaves the
// walk only a few more: the helpers must make do with what is left (or not
// run at all), never take what the walk's own thread needs.
TEST(ParallelWalk, InheritedDescriptorsUnderATightLimitMatchTheOneThreadWalk) {
    REQUIRE_SEVERAL_CPUS();
    TempTree tree;
    manyDirectories(tree, 30, 20, 4);
    for (const rlim_t limit : {24, 26, 32, 40, 64}) {
        RunOptions options{.asNobody = true};
        options.inheritedUpTo = 19;
        options.openFilesLimit = limit;
        expectSameOnBothPaths(tree.root(), "descriptors 3-19 open, limit " + std::to_string(limit),
                              options, true);
    }
}

bool completesOnOneCpu(const std::vector<std::string>& args, TempTree& work, rlim_t bytes) {
    RunOptions options{.cwd = work.root(), .merge = true};
    options.cpus = 1;
    options.addressSpaceLimit = bytes;
    const RunResult r = e2e::run(args, options);
    ::unlink(work.path("output.json").c_str());
    return r.exitCode == 0 && r.out.find(" directories, ") != std::string::npos;
}

// Under limits on the address space just above what the one-thread walk
// needs (measured here, so the values suit the machine and the build), the
// walk with helpers completes too, with the same bytes: its threads' stacks,
// allocator arenas and listings held ahead must fit, or the helpers give way.
TEST(ParallelWalk, AddressSpaceLimitsMatchTheOneThreadWalk) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "SKIPPED: a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    REQUIRE_SEVERAL_CPUS();
    TempTree tree;
    manyDirectories(tree, 12, 12, 6);
    tree.dir("t5/wide");
    for (int i = 0; i < 12000; ++i) tree.file("t5/wide/w" + std::to_string(i));
    TempTree work;
    constexpr rlim_t mib = rlim_t{1} << 20;
    rlim_t need = 0;  // in MiB, the most of both modes
    for (const bool json : {false, true}) {
        const std::vector<std::string> args = json ? std::vector<std::string>{"-j", tree.root()}
                                                   : std::vector<std::string>{tree.root(), cutoff};
        rlim_t low = 1, high = 1024;  // fails at low, completes at high
        ASSERT_TRUE(completesOnOneCpu(args, work, high * mib));
        while (high - low > 1) {
            const rlim_t middle = (low + high) / 2;
            (completesOnOneCpu(args, work, middle * mib) ? high : low) = middle;
        }
        need = std::max(need, high);
    }
    RecordProperty("one_cpu_need_mib", std::to_string(need));
    for (const rlim_t margin : {4, 16, 64, 160}) {
        RunOptions options{};
        options.addressSpaceLimit = (need + margin) * mib;
        expectSameOnBothPaths(
            tree.root(), "address space " + std::to_string(need + margin) + " MiB", options, true);
    }
}

// A chain deeper than the walk can name (its paths pass the system's length
// limit) walked with a small stack: the depth costs heap, on every thread.
TEST(ParallelWalk, DeepChainUnderASmallStackMatchesTheOneThreadWalk) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "SKIPPED: AddressSanitizer's runtime needs more stack than the limits tried "
                    "here; the plain and ThreadSanitizer builds run this test";
#endif
#if defined(__SANITIZE_THREAD__)
    const rlim_t limits[] = {256, 512};  // the runtime's own frames on the main thread
#else
    const rlim_t limits[] = {32, 40, 256};
#endif
    REQUIRE_SEVERAL_CPUS();
    TempTree tree;
    e2e::directoryChain(tree, "d", 2100, [](int fd, int) {
        if (::mknodat(fd, "f", S_IFREG | 0644, 0) != 0) e2e::systemError("mknodat");
    });
    for (const rlim_t kib : limits) {
        RunOptions options{};
        options.stackLimit = kib << 10;
        expectSameOnBothPaths(tree.root(), "stack " + std::to_string(kib) + " KiB", options, false);
    }
    e2e::removeDirectoryChain(tree, "d");
}

#ifndef FRESHTREE_REFERENCE_PROGRAM
#define FRESHTREE_REFERENCE_PROGRAM ""
#endif

// The program built on the other system backend (see platform.hpp), named
// when the tests are configured (FRESHTREE_REFERENCE_PROGRAM), gives the same bytes on every tree
// above, on one thread and with helpers.
TEST(Backends, OtherBackendGivesTheSameBytes) {
    E2E_REQUIRE_UNPRIVILEGED();
    const std::string reference = FRESHTREE_REFERENCE_PROGRAM;
    if (reference.empty()) {
        GTEST_SKIP() << "SKIPPED: no program built on the other backend to compare with "
                        "(configure with -DFRESHTREE_REFERENCE_PROGRAM=PATH)";
    }
    for (const unsigned cpus : {1u, severalCpus()}) {
        const Walk other{reference, cpus, "other backend"};
        const Walk mine{{}, cpus, platformName};
        for (const unsigned seed : {1u, 2u, 3u}) {
            TempTree tree;
            TreeMaker(tree, seed).directory("", 0);
            expectSame(tree.root(), "seed " + std::to_string(seed), mine, other);
        }
        TempTree wide;
        expectSame(makeWideDirectory(wide), "wide directory", mine, other);
        TempTree deep;
        makeDeepChains(deep);
        expectSame(deep.root(), "deep chains", mine, other);
    }
}

}  // namespace
