#pragma once

// Runs of the built program with its streams captured, and the check of a
// run's whole outcome. This is the one helper that needs the program
// itself; the others work without it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The path of the program under test, fixed when the tests are built.
extern const char* const programPath;

// The same program with a clock of the test's for its status line: each
// reading of it is FRESHTREE_TEST_CLOCK_STEP milliseconds (in its
// environment; 0 when unset) after the one before, so that whether and when
// the line is drawn follows from the walk alone, never from the machine's
// speed. Built with the tests only (tests/hooks/stepped_clock.cpp).
extern const char* const steppedClockProgramPath;

// How a run is set up. Designated initialisers keep the declaration order:
// cwd, asNobody, stdinNull, then the rest.
struct RunOptions {
    std::string cwd{};                   // working directory of the child; empty: inherited
    bool asNobody = false;               // run as uid/gid 65534 (see E2E_REQUIRE_UNPRIVILEGED)
    bool stdinNull = true;               // standard input from /dev/null; else inherited
    bool merge = false;                  // standard error to standard output's destination
    std::string stdoutFile{};            // open this file for writing as standard output
    bool stdoutNoReader = false;         // standard output is a pipe whose reader is gone
    bool stdoutTerminal = false;         // standard output is a pseudo-terminal
    bool stderrTerminal = false;         // standard error is a pseudo-terminal
    std::optional<std::string> argv0{};  // argument 0; default: the program's path
    std::vector<std::string> env{};      // "NAME=value", added or replacing
    // Only a hang takes this long, however busy the machine: no test counts
    // on a run ending sooner.
    int timeoutSeconds = 120;
    std::optional<mode_t> umask{};           // file-creation mask of the child
    std::optional<rlim_t> openFilesLimit{};  // RLIMIT_NOFILE of the child, soft and hard
    std::optional<rlim_t> fileSizeLimit{};   // RLIMIT_FSIZE of the child in bytes, soft and hard
    std::optional<rlim_t> stackLimit{};      // RLIMIT_STACK of the child in bytes, soft and hard
    // A run whose captured output grows past this many bytes is killed and
    // fails the calling test, so that a runaway walk cannot exhaust memory.
    std::size_t outputLimit = std::size_t{256} << 20;
    // The child may run on this many CPUs; unset: as the test runner's
    // environment says (see cpu_mask.hpp).
    std::optional<unsigned> cpus{};
    // The standard descriptors (0, 1, 2) the child starts with closed, as a
    // shell's "2>&-" leaves them; their captured text is then empty.
    std::vector<int> closedStreams{};
    // The program to run; empty: the program under test.
    std::string program{};
    // Descriptors 3 to this number are open in the child when the program
    // starts (on /dev/null), as if inherited from a careless parent.
    std::optional<int> inheritedUpTo{};
    std::optional<rlim_t> addressSpaceLimit{};  // RLIMIT_AS of the child in bytes, soft and hard
    // A control group's cgroup.procs file (see control_group.hpp) the child
    // moves into before it starts the program; empty: it stays in the test's.
    std::string cgroupProcs{};
};

struct Run {
    int exitCode = -1;  // -1 unless the program exited normally
    int signal = 0;     // the signal that ended it, if one did
    bool timedOut = false;
    bool outputOverflow = false;  // killed for passing RunOptions::outputLimit
    std::string out;              // standard output; also standard error when merged, or
                                  // when both streams go to one terminal
    std::string err;              // standard error, when it has a destination of its own
    long maxRssKiB = 0;           // peak resident set size of the child
};
// Inside a TEST body the name Run means testing::Test::Run; use this one there.
using RunResult = Run;

// Runs the program with exactly `args` after argument 0, capturing standard
// output and standard error separately (or together, see RunOptions). A run
// that outlives the timeout, or writes past the output limit, is killed and
// fails the calling test. Throws if the run cannot be set up; argv0 cannot
// be chosen for a run as nobody started by root (it goes through setpriv).
Run run(const std::vector<std::string>& args, const RunOptions& options = {});

// Standard output exactly, standard error as error lines with these
// messages (see areErrorLines), the exit status, and no signal; each
// difference is a failure of its own.
void expectRun(const Run& r, const std::string& out, const std::vector<std::string>& errors,
               int exitCode);

}  // namespace e2e

// expectRun, with the calling test's line in a failure's trace.
#define EXPECT_RUN(...)                    \
    do {                                   \
        SCOPED_TRACE("expected run here"); \
        e2e::expectRun(__VA_ARGS__);       \
    } while (0)
