// The hang hunt: many short walks of small mixed trees by the program with
// helper threads, each under a timeout that only a walk that never ends
// reaches, and each compared byte for byte with the one-thread walk of the
// same tree (text and JSON). Pinned to two CPUs, and throttled by a CPU
// quota: both stop helpers in the middle of a hand-off, where one lost
// wake-up leaves a thread asleep for good. And under the limits that change
// the pool's plan: address space from tight to ample and few descriptors,
// which leave one helper or a few and a small byte cap, so that the walk
// waits on nearly every listing; and a limit on tasks, so that starting a
// thread fails at each helper in turn. Under a limit, each walk is
// compared with the one-thread walk under the same limit, where that walk
// completes, and must end without a signal where it does not.
//
// FRESHTREE_HANG_HUNT_WALKS, FRESHTREE_HANG_HUNT_QUOTA_WALKS and
// FRESHTREE_HANG_HUNT_LIMIT_WALKS: the walks on two CPUs, under the quota
// and under each kind of limit (the ThreadSanitizer stage runs more);
// FRESHTREE_HANG_HUNT_SEED: every walk of the one tree made from that
// seed, to replay a failure.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pool/pool_plan.hpp"
#include "support/control_group.hpp"
#include "support/cpu_mask.hpp"
#include "support/error_lines.hpp"
#include "support/file_content.hpp"
#include "support/program_run.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"
#include "support/unprivileged.hpp"

namespace {

using e2e::RunOptions;
using e2e::TempTree;

constexpr std::int64_t oldTime = 1420070400;  // 2015-01-01
constexpr std::int64_t newTime = 1735689600;  // 2025-01-01
const std::string cutoff = "2021-01-01";

// Only a walk that never ends takes this long, on any machine and under
// any sanitizer.
constexpr int hangSeconds = 60;
// Walks of each tree, after its two one-thread walks.
constexpr int walksPerTree = 8;

// A small tree of mixed shapes, made from a seed: a few to a few hundred
// entries in wide directories, chains, tiny directories and a comb, with
// hidden names, empty files, links to ancestors (loops), to siblings and
// to nowhere, unreadable and unsearchable directories, old and new times.
// One tree in six also has a directory wide enough that its status
// queries are shared out among the helpers.
class MixedTree {
public:
    MixedTree(TempTree& tree, unsigned seed) : tree_(tree), random_(seed) {}

    // Below `rel`, which is made; links lead no higher up than it.
    void make(const std::string& rel) {
        const int parts = pick(1, 3);
        for (int p = 0; p < parts; ++p) {
            const std::string part = rel + "/" + name(p);
            tree_.dir(part);
            switch (pick(0, 5)) {
                case 0: nested(part, 0); break;
                case 1: wide(part, pick(20, 300)); break;
                case 2: chain(part, pick(5, 120)); break;
                case 3: tiny(part, pick(20, 150)); break;
                case 4: comb(part, pick(5, 40)); break;
                default: break;  // an empty directory
            }
            finish(part);
        }
        // Its owner, who shares its queries out, is the walk's thread at the
        // start, a helper below it (which makes it alone unless the walk
        // waits for it or nothing else is queued).
        if (pick(0, 5) == 0) {
            if (pick(0, 1)) {
                wide(rel, pick(5200, 5600), parts);
            } else {
                const std::string part = rel + "/wide";
                tree_.dir(part);
                wide(part, pick(5200, 5600));
                finish(part);
            }
        }
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string name(int i) {
        static const char* const stems[] = {"a",   "B", ".hidden", "z",  "\xc3\xa9t\xc3\xa9",
                                            "a b", "~", "\xff",    "-x", "a.txt",
                                            ".~",  "Zz"};
        return std::string(stems[pick(0, 11)]) + std::to_string(i);
    }

    void entry(const std::string& path) {
        const int kind = pick(0, 19);
        if (kind == 0) {
            tree_.file(path, {}, 0);
        } else if (kind == 1) {
            tree_.symlink(path, "nowhere");
        } else {
            tree_.file(path, "x");
        }
        if (kind != 1) tree_.mtime(path, pick(0, 1) ? oldTime : newTime);
    }

    // A link to an ancestor `depth` or fewer levels up: a loop the walk
    // must see and not follow.
    void loop(const std::string& path, int depth) {
        std::string target;
        for (int up = pick(0, depth); up > 0; --up) target += "../";
        tree_.symlink(path, target + ".");
    }

    // The directory's own time, and now and then its permissions taken
    // away (unreadable, or readable without search) after it is filled.
    void finish(const std::string& dir) {
        tree_.mtime(dir, pick(0, 4) ? newTime : oldTime);
        if (pick(0, 11) == 0) tree_.chmod(dir, pick(0, 1) ? 0311 : 0);
    }

    void nested(const std::string& rel, int depth) {
        const int count = pick(0, 10);
        for (int i = 0; i < count; ++i) {
            const std::string child = rel + "/" + name(i);
            const int kind = pick(0, 19);
            if (kind < 7 && depth < 5) {
                tree_.dir(child);
                nested(child, depth + 1);
                finish(child);
            } else if (kind < 9) {
                loop(child, depth + 1);
            } else if (kind < 10 && i > 0) {
                tree_.symlink(child, name(pick(0, i - 1)));  // a sibling, if it was made
            } else {
                entry(child);
            }
        }
    }

    // Entries numbered from `from` on.
    void wide(const std::string& rel, int count, int from = 0) {
        for (int i = from; i < from + count; ++i) {
            const std::string child = rel + "/" + name(i);
            if (pick(0, 49) == 0) {
                tree_.dir(child);
                if (pick(0, 1)) entry(child + "/f");
                finish(child);
            } else {
                entry(child);
            }
        }
    }

    void chain(const std::string& rel, int levels) {
        std::string at = rel;
        for (int level = 0; level < levels; ++level) {
            for (int f = pick(0, 2); f > 0; --f) entry(at + "/f" + std::to_string(f));
            if (pick(0, 15) == 0) loop(at + "/up", level + 1);
            at += '/';
            at += name(level);
            tree_.dir(at);
        }
    }

    void tiny(const std::string& rel, int count) {
        std::string outer = rel;
        for (int i = 0; i < count; ++i) {
            if (i % 16 == 0) {
                outer = rel + "/t" + std::to_string(i);
                tree_.dir(outer);
            }
            const std::string dir = outer + "/" + name(i);
            tree_.dir(dir);
            for (int f = pick(0, 2); f > 0; --f) entry(dir + "/f" + std::to_string(f));
            finish(dir);
        }
    }

    // A chain with three small directories beside each level.
    void comb(const std::string& rel, int levels) {
        std::string at = rel;
        for (int level = 0; level < levels; ++level) {
            for (int t = 0; t < 3; ++t) {
                const std::string tooth = at + "/t" + std::to_string(t);
                tree_.dir(tooth);
                for (int f = pick(0, 3); f > 0; --f) entry(tooth + "/f" + std::to_string(f));
            }
            at += "/c";
            tree_.dir(at);
        }
    }

    TempTree& tree_;
    std::mt19937 random_;
};

// The error lines' clock fields are the one thing that may differ.
std::string maskClock(const std::string& merged) {
    std::string masked;
    for (const std::string& line : e2e::splitLines(merged)) {
        if (e2e::parseErrorHeader(line)) {
            masked += "ERROR: YYYY/MM/DD hh:mm:ss " + line.substr(line.find(' ', 18) + 1);
        } else {
            masked += line;
        }
    }
    return masked;
}

// Where two outcomes part, without printing both whole.
std::string parting(const std::string& parallel, const std::string& single) {
    std::size_t at = 0;
    while (at < parallel.size() && at < single.size() && parallel[at] == single[at]) ++at;
    const std::size_t from = at < 200 ? 0 : at - 200;
    std::ostringstream text;
    text << "they part at byte " << at << " (sizes " << parallel.size() << " and " << single.size()
         << ");\nwith helpers: [" << parallel.substr(from, 400) << "]\none thread:   ["
         << single.substr(from, 400) << "]";
    return text.str();
}

// What a walk gave: its merged streams, masked, then its exit status and
// output.json (or that it wrote none).
struct Outcome {
    std::string text;
    bool timedOut = false;
};

Outcome walk(const std::string& start, bool json, const TempTree& work, RunOptions options) {
    options.cwd = work.root();
    options.merge = true;
    options.timeoutSeconds = hangSeconds;
    const std::vector<std::string> args =
        json ? std::vector<std::string>{"-j", start} : std::vector<std::string>{start, cutoff};
    const e2e::RunResult r = e2e::run(args, options);
    Outcome outcome{maskClock(r.out) + "\nexit " + std::to_string(r.exitCode) + ", signal " +
                        std::to_string(r.signal) + "\n",
                    r.timedOut};
    if (json) {
        const std::string document = work.path("output.json");
        if (::access(document.c_str(), F_OK) == 0) {
            outcome.text += e2e::readFile(document);
            ::unlink(document.c_str());
        } else {
            outcome.text += "(no output.json)";
        }
    }
    return outcome;
}

// The walks `variable` asks for, else `otherwise`.
int walksAsked(const char* variable, int otherwise) {
    const char* const asked = std::getenv(variable);
    return asked != nullptr && *asked != '\0' ? std::atoi(asked) : otherwise;
}

// How one walk of a hunt runs: its options (CPUs, a control group, limits)
// and what to say of it.
struct Way {
    RunOptions options;
    std::string how;
};
// The way of walk `n` of a hunt.
using Ways = std::function<Way(int n)>;

// Whether a way limits what the one-thread walk may have too, so that the
// walk with helpers is held to the one-thread walk under the same limits.
bool limitsTheWalk(const RunOptions& options) {
    return options.addressSpaceLimit || options.openFilesLimit;
}

// `walks` walks, each its way, of trees made from seeds `firstSeed` on,
// each against the one-thread walk of its tree (under the same limits);
// stops at the first walk that hangs or differs, with what replays it.
void hunt(int walks, unsigned firstSeed, const Ways& ways) {
    const char* const only = std::getenv("FRESHTREE_HANG_HUNT_SEED");
    const bool replay = only != nullptr && *only != '\0';
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TempTree work;
    work.chmod("", 0777);
    RunOptions one{.asNobody = true};
    one.cpus = 1;
    int done = 0;
    int compared = 0;  // byte for byte; the rest only ended
    unsigned seed = replay ? static_cast<unsigned>(std::strtoul(only, nullptr, 10)) : firstSeed;
    for (; done < walks; seed += replay ? 0 : 1) {
        TempTree tree;
        tree.dir("s");
        MixedTree(tree, seed).make("s");
        const std::string start = tree.path("s");
        const Outcome single[2] = {walk(start, false, work, one), walk(start, true, work, one)};
        const std::string replayWith =
            "; replay: FRESHTREE_HANG_HUNT_SEED=" + std::to_string(seed) +
            " freshtree_tests --gtest_filter='HangHunt." + test + "'";
        ASSERT_FALSE(single[0].timedOut || single[1].timedOut)
            << "the one-thread walk of " << start << " (tree seed " << seed << ") did not end"
            << replayWith;
        // The one-thread walks under each way's limits, as they are met.
        std::map<std::string, Outcome> limited;
        for (int k = 0; k < walksPerTree && done < walks; ++k, ++done) {
            const bool json = (k + seed) % 2 == 1;
            const Way way = ways(done);
            const std::string what = "`freshtree " + std::string(json ? "-j " : "") + start +
                                     (json ? "" : " " + cutoff) + "` " + way.how + " (tree seed " +
                                     std::to_string(seed) + ", walk " + std::to_string(done + 1) +
                                     " of " + std::to_string(walks) + ")";
            const Outcome* expected = &single[json];
            if (limitsTheWalk(way.options)) {
                const std::string key = way.how + (json ? " -j" : "");
                auto found = limited.find(key);
                if (found == limited.end()) {
                    RunOptions alone = way.options;
                    alone.cpus = 1;
                    alone.cgroupProcs.clear();
                    found = limited.emplace(key, walk(start, json, work, alone)).first;
                    ASSERT_FALSE(found->second.timedOut)
                        << "the one-thread walk " << what << " did not end" << replayWith;
                }
                expected = &found->second;
            }
            const Outcome outcome = walk(start, json, work, way.options);
            ASSERT_FALSE(outcome.timedOut) << "hang: the walk of " << what << " did not end in "
                                           << hangSeconds << " s" << replayWith;
            if (expected->text != single[json].text) {
                // The limit changed what the one-thread walk did: the walk
                // with helpers need not do as it did, but it must end of itself.
                ASSERT_NE(outcome.text.find(", signal 0\n"), std::string::npos)
                    << "the walk of " << what
                    << " ended by a signal: " << outcome.text.substr(0, 400) << replayWith;
                continue;
            }
            ASSERT_TRUE(outcome.text == expected->text)
                << "the walk of " << what
                << " differs from the one-thread walk: " << parting(outcome.text, expected->text)
                << replayWith;
            ++compared;
        }
    }
    ::testing::Test::RecordProperty("walks", std::to_string(done));
    ::testing::Test::RecordProperty("compared", std::to_string(compared));
}

// Every walk the same way.
Ways always(const RunOptions& options, const std::string& how) {
    return [=](int) { return Way{options, how}; };
}

// Skips a hunt where it cannot run, or would only run again: ctest runs
// the suite twice, and the hunt, which chooses its own CPUs, in the half
// whose program has several (FRESHTREE_TEST_CPUS, see cpu_mask.hpp).
#define REQUIRE_HUNT()                                                                      \
    do {                                                                                    \
        E2E_REQUIRE_UNPRIVILEGED();                                                         \
        if (e2e::availableCpus() < 2) {                                                     \
            GTEST_SKIP() << "SKIPPED: the test process may use one CPU only, so no walk "   \
                            "has helpers";                                                  \
        }                                                                                   \
        const char* const cpus = std::getenv("FRESHTREE_TEST_CPUS");                        \
        if (cpus != nullptr && std::string(cpus) == "1") {                                  \
            GTEST_SKIP() << "SKIPPED: the hunt runs in the suite's half with several CPUs"; \
        }                                                                                   \
    } while (0)

TEST(HangHunt, ShortWalksOnTwoCpus) {
    REQUIRE_HUNT();
    RunOptions options{.asNobody = true};
    options.cpus = 2;
    hunt(walksAsked("FRESHTREE_HANG_HUNT_WALKS", 200), 1, always(options, "on 2 CPUs"));
}

// Four CPUs' worth of helpers sharing a fifth of one CPU, in periods of
// 10 ms: every thread of the walk is stopped, wherever it is, for most of
// each period.
TEST(HangHunt, ShortWalksUnderACpuQuota) {
    REQUIRE_HUNT();
    std::string whyNot;
    const std::unique_ptr<e2e::ControlGroup> group =
        e2e::ControlGroup::cpuQuota(2000, 10000, whyNot);
    if (!group) GTEST_SKIP() << "SKIPPED: " << whyNot;
    RunOptions options{.asNobody = true};
    options.cpus = std::min(e2e::availableCpus(), 4u);
    options.cgroupProcs = group->procs();
    hunt(walksAsked("FRESHTREE_HANG_HUNT_QUOTA_WALKS", 100), 100001,
         always(options, "on " + std::to_string(*options.cpus) +
                             " CPUs under a quota of 20 % of one (" + group->description() + ")"));
}

// Whether the one-thread walk of a tree under an address-space limit of
// `mib` MiB does what it does with none, in both modes.
bool unchangedUnder(rlim_t mib, const std::string& start, const TempTree& work) {
    RunOptions options{.asNobody = true};
    options.cpus = 1;
    for (const bool json : {false, true}) {
        options.addressSpaceLimit.reset();
        const std::string free = walk(start, json, work, options).text;
        options.addressSpaceLimit = mib << 20;
        if (walk(start, json, work, options).text != free) return false;
    }
    return true;
}

// Address-space limits from just above what the one-thread walk of a small
// tree needs (measured here, so that they suit the machine and the build)
// to ample: at the tight end the plan has one helper, or none, and a byte
// cap a listing or two wide, so that the walk and its helper hand listings
// over in step.
TEST(HangHunt, ShortWalksUnderAddressSpaceLimits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "SKIPPED: a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    REQUIRE_HUNT();
    TempTree sample;
    sample.dir("s");
    MixedTree(sample, 200000).make("s");
    TempTree work;
    work.chmod("", 0777);
    rlim_t low = 1, high = 1024;  // MiB: fails at low, completes at high
    ASSERT_TRUE(unchangedUnder(high, sample.path("s"), work));
    while (high - low > 1) {
        const rlim_t middle = (low + high) / 2;
        (unchangedUnder(middle, sample.path("s"), work) ? high : low) = middle;
    }
    RecordProperty("one_cpu_need_mib", std::to_string(high));
    static constexpr rlim_t margins[] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 128};
    const rlim_t need = high;
    hunt(walksAsked("FRESHTREE_HANG_HUNT_LIMIT_WALKS", 100), 200001, [need](int n) {
        const rlim_t mib = need + margins[static_cast<std::size_t>(n) % std::size(margins)];
        RunOptions options{.asNobody = true};
        options.cpus = std::min(e2e::availableCpus(), 4u);
        options.addressSpaceLimit = mib << 20;
        return Way{options, "on " + std::to_string(*options.cpus) + " CPUs in " +
                                std::to_string(mib) + " MiB of address space"};
    });
}

// Descriptor limits from what the walk's own thread needs beside the three
// standard streams to a dozen more: the plan has no helper at first, then
// one (each needs a few), two, three.
TEST(HangHunt, ShortWalksWithFewDescriptors) {
    REQUIRE_HUNT();
    hunt(walksAsked("FRESHTREE_HANG_HUNT_LIMIT_WALKS", 100), 300001, [](int n) {
        const rlim_t limit = 3 + walkDescriptors + static_cast<rlim_t>(n % 15);
        RunOptions options{.asNobody = true};
        options.cpus = std::min(e2e::availableCpus(), 4u);
        options.openFilesLimit = limit;
        return Way{options, "on " + std::to_string(*options.cpus) + " CPUs with " +
                                std::to_string(limit) + " descriptors"};
    });
}

// Starting a thread fails at each helper in turn: a control group lets the
// walk's process have one task (its own thread: no helper starts), two,
// and so on to five.
TEST(HangHunt, ShortWalksWithThreadsRefused) {
    REQUIRE_HUNT();
    std::vector<std::unique_ptr<e2e::ControlGroup>> groups;
    for (unsigned tasks = 1; tasks <= 5; ++tasks) {
        std::string whyNot;
        groups.push_back(e2e::ControlGroup::taskLimit(tasks, whyNot));
        if (!groups.back()) GTEST_SKIP() << "SKIPPED: " << whyNot;
    }
    hunt(walksAsked("FRESHTREE_HANG_HUNT_LIMIT_WALKS", 100), 400001, [&groups](int n) {
        const std::size_t at = static_cast<std::size_t>(n) % groups.size();
        RunOptions options{.asNobody = true};
        options.cpus = std::min(e2e::availableCpus(), 8u);
        options.cgroupProcs = groups[at]->procs();
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at exit runs on a thread of its own, which the
        // limit refuses as it refuses the helpers; every other test checks
        // for leaks.
        options.env.push_back("ASAN_OPTIONS=detect_leaks=0:halt_on_error=1");
#endif
        return Way{options, "on " + std::to_string(*options.cpus) + " CPUs, " +
                                std::to_string(at + 1) + " tasks at most (" +
                                groups[at]->description() + ")"};
    });
}

}  // namespace
