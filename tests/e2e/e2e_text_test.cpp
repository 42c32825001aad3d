// End-to-end tests of text mode: the built program runs on real trees made
// in a temporary directory; standard output, standard error and the exit
// status are compared exactly (error-line headers by their form).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/error_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"
#include "support/unprivileged.hpp"

namespace {

using e2e::areErrorLines;
using e2e::B;
using e2e::expectRun;
using e2e::isErrorLine;
using e2e::L;
using e2e::P;
using e2e::run;
using e2e::Run;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::splitLines;
using e2e::summary;
using e2e::T;
using e2e::TempTree;

// This is the date operand that most of the tests pass. The listing, count and permission tests
// rely on freshly made entries being newer than it, so only entries given an explicit old time
// drop out.
const std::string cutoff = "2021-01-01";
// The same instant as the cutoff string, 2021-01-01 00:00:00 UTC, in seconds since the epoch. The
// two must change together, because the old times below are derived from this number.
const std::int64_t cutoffSeconds = 1609459200;
// 30 * 86400 is 2592000 seconds, which gives 2020-12-02 00:00:00 UTC. That is far enough before
// the cutoff for no time zone offset to matter.
const std::int64_t oldSeconds = cutoffSeconds - 30 * 86400;  // December 2020
// Used as both user and group when a test running as root gives a file away, so that the owner
// class of the file's mode applies to the unprivileged run.
constexpr uid_t nobody = 65534;

// The expected text depends on argument 0, because the program prints the name it was started
// under. For "bin/x" the first line is "Usage of bin/x:".
std::string usage(const std::string& argv0) {
    return "Usage of " + argv0 + ":\n  -j\tOutput as JSON file\n";
}

// Runs text mode on `dir` with the standard cutoff, in the tree's root
// unless told otherwise.
Run walk(const TempTree& tree, const std::string& dir, RunOptions options = {}) {
    // An empty working directory counts as not set. A caller that names one keeps it, and then
    // `dir` is resolved from there and not from the tree's root.
    if (options.cwd.empty()) options.cwd = tree.root();
    return run({dir, cutoff}, options);
}

// Options for a run in the tree's root without root's rights. With `merge` set, standard error
// goes to the same stream as standard output, so a test can check the order of tree lines and
// error lines.
RunOptions asNobody(const TempTree& tree, bool merge = false) {
    RunOptions o;
    o.cwd = tree.root();
    o.asNobody = true;
    o.merge = merge;
    return o;
}

// ---------------------------------------------------------------------------
// The tree

TEST(TextTree, ExampleTreeFromAnyFormOfItsPath) {
    // The hidden d/.env is neither shown nor counted. The summary takes directories first and then
    // files: src makes 1, and a.txt, main.c and util.c make 3.
    TempTree tree;
    tree.dir("d").file("d/a.txt", "hello\n").file("d/.env", "SECRET=1\n");
    tree.dir("d/src").file("d/src/main.c").file("d/src/util.c");
    const std::string expected =
        T + "a.txt\n" + L + "src\n" + B + T + "main.c\n" + B + L + "util.c\n" + summary(1, 3);

    // The same listing must come from a relative name, from "." inside the directory, and from an
    // absolute path with a trailing slash while the working directory is elsewhere. The start
    // itself gets no line and is not counted.
    EXPECT_RUN(walk(tree, "d"), expected, {}, 0);
    EXPECT_RUN(walk(tree, ".", {.cwd = tree.path("d")}), expected, {}, 0);
    EXPECT_RUN(run({tree.path("d") + "/", cutoff}, {.cwd = "/"}), expected, {}, 0);
}

// The order is that of unsigned byte values. In the second case it runs space 0x20, "!" 0x21, "1"
// 0x31, "9" 0x39, "Z" 0x5A, "a" 0x61, "z" 0x7A, "~" 0x7E and then 0xC3, so "10" comes before "9".
TEST(TextTree, NamesSortByteWise) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> shown;  // in the expected order
    };
    const Case cases[] = {
        {{"a", "a.txt", "a0", "B", "_x", ".h"}, {"B", "_x", "a", "a.txt", "a0"}},
        // No natural-number order, no case folding, bytes above 0x7F last.
        {{"10", "9", "Z", "a", "!x", "~", "\xc3\xa9", "z", " lead"},
         {" lead", "!x", "10", "9", "Z", "a", "z", "~", "\xc3\xa9"}},
        // A proper prefix first.
        {{"abc", "a", "ab", "a b"}, {"a", "a b", "ab", "abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.front());
        TempTree tree;
        // Files are made in the order of `names`, which differs from the expected order, so a
        // listing in order of creation would not pass by accident.
        for (const std::string& name : c.names) tree.file(name);
        std::string expected;
        for (std::size_t i = 0; i < c.shown.size(); ++i) {
            // The connector changes at the last shown name. This holds here because the one hidden
            // name, ".h", sorts before a visible name and so does not take the last place.
            expected += (i + 1 < c.shown.size() ? T : L) + c.shown[i] + "\n";
        }
        expected += summary(0, static_cast<int>(c.shown.size()));
        EXPECT_RUN(walk(tree, "."), expected, {}, 0);
    }
}

// Whether an entry gets the last connector depends on its place among all names of the directory,
// including those that are hidden or too old to show. "-" is 0x2D and "." is 0x2E, so ".b" sorts
// after "-a", and "-a" keeps the connector of an entry that has a successor.
TEST(TextTree, ConnectorsFollowPositionInTheWholeListing) {
    struct Case {
        const char* what;
        std::function<void(TempTree&)> make;
        std::string out;
    };
    // Each case leaves out a name at a different place. The hidden .git holds a socket because
    // walking into it would add an error line and status 1, so a wrong descent shows even though
    // hidden names are not printed.
    const Case cases[] = {
        {"hidden name sorts after a dash", [](TempTree& t) { t.file("-a").file(".b"); },
         T + "-a\n" + summary(0, 1)},
        {"last entry older than the cutoff",
         [](TempTree& t) { t.dir("a").file("a/x").file("b").mtime("b", oldSeconds); },
         T + "a\n" + P + L + "x\n" + summary(1, 1)},
        {"old entry in the middle changes nothing",
         [](TempTree& t) { t.file("a").file("b").mtime("b", oldSeconds).file("c"); },
         T + "a\n" + L + "c\n" + summary(0, 2)},
        {"directory followed only by a hidden name",
         [](TempTree& t) { t.dir("+d").file("+d/x").file(".z"); },
         T + "+d\n" + P + L + "x\n" + summary(1, 1)},
        {"empty directory", [](TempTree&) {}, summary(0, 0)},
        {"only hidden names, a hidden directory is not walked",
         [](TempTree& t) { t.file(".a").dir(".git").socket(".git/sock").file(".git/x"); },
         summary(0, 0)},
        {"prefixes accumulate per level",
         [](TempTree& t) {
             // Two branches of different shape: b is the last entry below a non-last a, and m is a
             // non-last entry below the last z. The directories a, a/b, z and z/m make 4, and the
             // files c, k and n make 3.
             t.dir("a").dir("a/b").file("a/b/c");
             t.dir("z").dir("z/m").file("z/m/k").file("z/n");
         },
         T + "a\n" + P + L + "b\n" + P + B + L + "c\n" + L + "z\n" + B + T + "m\n" + B + P + L +
             "k\n" + B + L + "n\n" + summary(4, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        c.make(tree);
        EXPECT_RUN(walk(tree, "."), c.out, {}, 0);
    }
}

// An entry whose time equals the cutoff is kept, and one a single nanosecond earlier is dropped.
// The dates include leap days and the epoch itself, where the entry before the cutoff has a
// negative time.
TEST(TextTree, CutoffIsTheStartOfTheUtcDayToTheNanosecond) {
    struct Case {
        std::string date;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"2021-01-01", cutoffSeconds},
        {"2000-02-29", 951782400},
        {"2024-02-29", e2e::utcDay(2024, 2, 29)},
        {"1970-01-01", 0},
    };
    // The local zone must not move the cutoff.
    const std::vector<std::string> zones = {"TZ=UTC0", "TZ=Asia/Kolkata", "TZ=XYZ-5", "TZ=XYZ+11"};
    // One tree per date serves all zones, since the file times are absolute and only the
    // environment of the run changes.
    for (const Case& c : cases) {
        TempTree tree;
        tree.file("after").mtime("after", c.seconds, 1);
        tree.file("at").mtime("at", c.seconds, 0);
        // Seconds - 1 with 999999999 nanoseconds is exactly one nanosecond before the cutoff; for
        // 1970-01-01 that is second -1. The name sorts last, so "at" does not get the last
        // connector although it is the last line shown.
        tree.file("before").mtime("before", c.seconds - 1, 999999999);
        for (const std::string& zone : zones) {
            SCOPED_TRACE(c.date + " " + zone);
            EXPECT_RUN(run({".", c.date}, {.cwd = tree.root(), .env = {zone}}),
                       T + "after\n" + T + "at\n" + summary(0, 2), {}, 0);
        }
    }
}

TEST(TextTree, EarliestAndLatestDatesAreAccepted) {
    TempTree tree;
    // The negative time tests that the earliest date lies before times older than the epoch as
    // well. "new" keeps the time of its creation.
    tree.file("new").file("old").mtime("old", -1000000000);  // 1938
    EXPECT_RUN(run({".", "0000-01-01"}, {.cwd = tree.root()}),
               T + "new\n" + L + "old\n" + summary(0, 2), {}, 0);
    // With the latest date both files are too old, and an empty result still writes its summary
    // and ends with status 0.
    EXPECT_RUN(run({".", "9999-12-31"}, {.cwd = tree.root()}), summary(0, 0), {}, 0);
}

TEST(TextTree, OldDirectoryHidesItsNewerContentsUncounted) {
    TempTree tree;
    // A socket below the old directory would write an error if it were walked.
    tree.dir("old").file("old/fresh").socket("old/sock").mtime("old", oldSeconds);
    // The directory "new" is not given a time, because it must stay newer than the cutoff for its
    // contents to be walked at all. In the case above, the old time is set after the entries are
    // made, since adding an entry renews its directory's time.
    tree.dir("new").file("new/fresh").file("new/stale").mtime("new/stale", oldSeconds);
    // Only "new" and "fresh" count. Both keep the connector of an entry with a successor, because
    // "old" and "stale" still hold the last places in their directories.
    EXPECT_RUN(walk(tree, "."), T + "new\n" + P + T + "fresh\n" + summary(1, 1), {}, 0);
}

// ---------------------------------------------------------------------------
// Operands

TEST(TextOperands, DateThatDoesNotParseEndsWithTwoErrorLinesAndStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A missing date is parsed as an empty string, so running with too few operands gives a parse
    // error and not a message of its own.
    const std::string missing = R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")";
    // The cases also fix which complaint wins. "2021-02-30x" reports the extra text and not the
    // impossible day, and "2021-13-aa" reports the month although the day is no number. 1900 is no
    // leap year, so its 29 February is out of range.
    const Case cases[] = {
        {{}, missing},
        {{"."}, missing},
        {{"-j=false"}, missing},
        {{".", "2021-02-30x"}, R"(parsing time "2021-02-30x": extra text: "x")"},
        {{".", "2021-13-aa"}, R"(parsing time "2021-13-aa": month out of range)"},
        {{".", "1900-02-29"}, R"(parsing time "1900-02-29": day out of range)"},
        {{".", " 2021-01-01"},
         R"(parsing time " 2021-01-01" as "2006-01-02": cannot parse " 2021-01-01" as "2006")"},
        {{".", R"(20"2\1-01)"},
         R"(parsing time "20"2\1-01" as "2006-01-02": cannot parse "\1-01" as "2006")"},
        // The directory is never opened when the date is wrong.
        {{"nosuch", "2021-1-01"},
         R"(parsing time "2021-1-01" as "2006-01-02": cannot parse "1-01" as "01")"},
    };
    TempTree tree;
    tree.file("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Standard output stays empty, without even a summary, and the hint about the format comes
        // before the parse error.
        EXPECT_RUN(run(c.args, {.cwd = tree.root()}), "", {"Format:2006-01-02", c.message}, 2);
    }
}

// An error line is one line whatever bytes its message quotes: a line feed
// in a date operand or a name is written as \n, the two characters (a
// carriage return, which ends no line, as it is), so each error line has
// its header and the line feed that ends it is its only one.
TEST(ErrorLines, OneLineWhateverBytesTheMessageQuotes) {
    struct Case {
        std::string date;
        std::string message;
    };
    const Case cases[] = {
        {"2021-01-01\n", R"(parsing time "2021-01-01\n": extra text: "\n")"},
        {"2021-01-01\n\n", R"(parsing time "2021-01-01\n\n": extra text: "\n\n")"},
        {"2021\n01-01",
         R"(parsing time "2021\n01-01" as "2006-01-02": cannot parse "\n01-01" as "-")"},
        {"\n", R"(parsing time "\n" as "2006-01-02": cannot parse "\n" as "2006")"},
        {"2021-01-01\r\n", "parsing time \"2021-01-01\r\\n\": extra text: \"\r\\n\""},
    };
    TempTree tree;
    tree.dir("w").socket("w/so\nck");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_RUN(run({"w", c.date}, {.cwd = tree.root()}), "", {"Format:2006-01-02", c.message},
                   2);
    }
    // The walk's error line for a name holding one; its tree line is the
    // name byte for byte.
    EXPECT_RUN(walk(tree, "w"), L + "so\nck\n" + summary(0, 1),
               {R"(open w/so\nck: device not configured)"}, 1);
}

TEST(TextOperands, ArgumentsAfterTheDateAreIgnored) {
    // "nosuch" would give an open error and "-x" a usage error if either were looked at. The clean
    // listing with status 0 shows that parsing ends at the date.
    TempTree tree;
    tree.file("a");
    EXPECT_RUN(run({".", cutoff, "nosuch", "-x"}, {.cwd = tree.root()}), L + "a\n" + summary(0, 1),
               {}, 0);
}

TEST(TextOperands, SwitchLikeFirstOperandIsTheDirectory) {
    for (const std::string name : {"-j=false", "-j=0", "--", "-"}) {
        SCOPED_TRACE(name);
        TempTree tree;
        // The file x exists only inside the directory with the odd name, so its line proves that
        // the argument was opened as a path and not read as a switch.
        tree.dir(name).file(name + "/x");
        EXPECT_RUN(walk(tree, name), L + "x\n" + summary(0, 1), {}, 0);
    }
}

// The start is opened as typed; the paths below it are joined and cleaned,
// which shows in the error line of a socket below it.
TEST(TextOperands, ChildPathsAreJoinedToTheCleanedStart) {
    TempTree tree;
    // The directory c holds nothing. It must exist because the system resolves "c/../w" step by
    // step and fails if c is missing, and some cases also use it as the working directory.
    tree.dir("w").socket("w/sock").dir("c");
    const std::string justSock = L + "sock\n" + summary(0, 1);
    struct Case {
        std::string cwd;  // relative to the tree
        std::string operand;
        std::string path;  // of the socket, in the message
        std::string out;
    };
    const std::string root = tree.root();
    // Cleaning drops ".", doubled slashes and a name followed by "..", but keeps a leading "..":
    // "../c/../w" becomes "../w". In the case that starts at "..", the start is the whole tree, so
    // c and w are listed too and the count is 2 directories and 1 file.
    const Case cases[] = {
        {"", "w", "w/sock", justSock},
        {"", "w/", "w/sock", justSock},
        {"", "w//", "w/sock", justSock},
        {"", "./w/.", "w/sock", justSock},
        {"", "c/../w", "w/sock", justSock},
        {"w", ".", "sock", justSock},
        {"w", "./", "sock", justSock},
        {"c", "../w", "../w/sock", justSock},
        {"c", "../c/../w", "../w/sock", justSock},
        {"w", "..", "../w/sock", T + "c\n" + L + "w\n" + B + L + "sock\n" + summary(2, 1)},
        {"", root + "//w/", root + "/w/sock", justSock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operand);
        EXPECT_RUN(run({c.operand, cutoff}, {.cwd = tree.path(c.cwd)}), c.out,
                   {"open " + c.path + ": device not configured"}, 1);
    }
}

// Unlike the paths of children, the path of the start is not cleaned in messages: "nosuch/" keeps
// its slash, and an empty operand leaves nothing between "open " and the colon.
TEST(TextOperands, StartThatCannotBeOpenedIsReportedAsTyped) {
    TempTree tree;
    tree.file("a.txt").symlink("loop", "loop").socket("sock");
    const std::pair<std::string, std::string> cases[] = {
        {"nosuch/", "open nosuch/: no such file or directory"},
        {"", "open : no such file or directory"},
        {"a.txt/x", "open a.txt/x: not a directory"},
        {"loop", "open loop: too many levels of symbolic links"},
        {"sock", "open sock: device not configured"},
    };
    for (const auto& [operand, message] : cases) {
        SCOPED_TRACE(operand);
        // A failed start does not stop the run early. The summary with zero counts is still
        // written, and the failure shows in the error line and status 1.
        EXPECT_RUN(walk(tree, operand), summary(0, 0), {message}, 1);
    }
}

TEST(TextOperands, StartThatIsNotADirectoryIsSilent) {
    TempTree tree;
    // The pipe has no writer, so a plain blocking open for reading would wait forever. This case
    // therefore also checks that the run gets past it.
    tree.file("a.txt", "x").fifo("fifo").symlink("link", "a.txt");
    for (const std::string operand : {"a.txt", "link", "fifo", "/dev/null"}) {
        SCOPED_TRACE(operand);
        // A start that exists but has no entries to read gives the output of an empty directory,
        // with status 0 and no error line. The operand itself is not counted as a file.
        EXPECT_RUN(walk(tree, operand), summary(0, 0), {}, 0);
    }
}

// ---------------------------------------------------------------------------
// Links and special files

TEST(TextLinks, LinksAreFollowedAndSharedDirectoriesWalkedEachTime) {
    // The target lies outside w, so it is reached only through the link. w/sib is reached under
    // its own name and again through twin. That makes 4 directories (link, g, sib, twin) and 4
    // files (file-link, f and x twice).
    TempTree tree;
    tree.dir("target").file("target/f").dir("target/g");
    tree.dir("w").symlink("w/link", "../target").symlink("w/file-link", "../target/f");
    tree.dir("w/sib").file("w/sib/x").symlink("w/twin", "sib");
    EXPECT_RUN(walk(tree, "w"),
               T + "file-link\n" + T + "link\n" + P + T + "f\n" + P + L + "g\n" + T + "sib\n" + P +
                   L + "x\n" + L + "twin\n" + B + L + "x\n" + summary(4, 4),
               {}, 0);
}

TEST(TextLinks, UnreachableLinksAreListedSilentlyByTheirOwnTime) {
    TempTree tree;
    tree.file("old.txt").mtime("old.txt", oldSeconds).file("new.txt");
    tree.dir("w");
    // A link whose target is missing or that loops has no target time to compare, so the link's
    // own time decides: "old-dangling" drops out, while the others here stay.
    tree.symlink("w/dangling", "nowhere").symlink("w/self", "self");
    tree.symlink("w/chain-a", "chain-b").symlink("w/chain-b", "chain-a");
    tree.symlink("w/old-dangling", "nowhere").mtime("w/old-dangling", oldSeconds);
    // A reachable link is judged by its target.
    tree.symlink("w/link-to-old", "../old.txt");
    // The two reachable links pull in opposite directions. The new link to old.txt is dropped, and
    // the link with an old time of its own stays because new.txt is new. The five names left all
    // count as files.
    tree.symlink("w/old-link-to-new", "../new.txt").mtime("w/old-link-to-new", oldSeconds);
    EXPECT_RUN(walk(tree, "w"),
               T + "chain-a\n" + T + "chain-b\n" + T + "dangling\n" + T + "old-link-to-new\n" + L +
                   "self\n" + summary(0, 5),
               {}, 0);
}

TEST(TextLinks, LinkToAncestorIsShownAndCountedButNotWalked) {
    TempTree tree;
    // "up" leads back to w, so walking it would never end. It still counts as a directory, which
    // makes 2 with sub, and the walk goes on to z after the error.
    tree.dir("w").file("w/a").dir("w/sub").symlink("w/sub/up", "..").file("w/sub/z");
    EXPECT_RUN(walk(tree, "w"),
               T + "a\n" + L + "sub\n" + B + T + "up\n" + B + L + "z\n" + summary(2, 2),
               {"open w/sub/up: too many levels of symbolic links"}, 1);
}

TEST(TextLinks, SeveralLinksToAncestorsInOneDirectory) {
    TempTree tree;
    tree.dir("w").dir("w/sub");
    // The three links reach a directory of the current path by a parent step, by the directory
    // itself and by an absolute path. All must be recognised although their texts differ, and each
    // gets its own error line in listing order.
    tree.symlink("w/sub/back", "..")
        .symlink("w/sub/here", ".")
        .symlink("w/sub/start", tree.path("w"));
    EXPECT_RUN(
        walk(tree, "w"),
        L + "sub\n" + B + T + "back\n" + B + T + "here\n" + B + L + "start\n" + summary(4, 0),
        {"open w/sub/back: too many levels of symbolic links",
         "open w/sub/here: too many levels of symbolic links",
         "open w/sub/start: too many levels of symbolic links"},
        1);
}

// Each d<i>/n links to the next directory. The walk reaches the 41st n
// relative to its parent, but the joined path passes the 40 links the
// system follows: by the status rule that n is a link that cannot be
// followed, shown as a file, silently.
TEST(TextLinks, PathThroughMoreLinksThanTheSystemFollowsIsAFile) {
    TempTree tree;
    // The chain is made longer than the 41 levels expected below, so the listing ends because of
    // the link limit and not because the chain runs out.
    linkChain(tree, "chain", 46);
    std::string expected;
    std::string prefix;
    // Levels 0 to 40 give 41 lines. Each n is the last entry of its directory, so the indent grows
    // by the same piece every time. The first 40 are directories and the last is the one file,
    // hence the summary of 40 and 1.
    for (int level = 0; level <= 40; ++level, prefix += B) expected += prefix + L + "n\n";
    EXPECT_RUN(run({"chain/d0", "2000-01-01"}, {.cwd = tree.root()}), expected + summary(40, 1), {},
               0);
}

TEST(TextSpecialFiles, PipesAndDevicesAreListedWithoutBeingOpened) {
    TempTree tree;
    // Opening the pipe for reading could block, as it has no writer. "null" is a reachable link,
    // so it is judged by the device's own modification time, which has to be after the cutoff for
    // this test to pass.
    tree.fifo("fifo").symlink("null", "/dev/null").file("z");
    EXPECT_RUN(walk(tree, "."), T + "fifo\n" + T + "null\n" + L + "z\n" + summary(0, 3), {}, 0);
}

TEST(TextSpecialFiles, SocketIsListedCountedAndReported) {
    TempTree tree;
    // The socket sits between two files to show that the walk goes on after the error: z is still
    // listed, and the socket counts as one of the 3 files.
    tree.dir("w").file("w/a").socket("w/sock").file("w/z");
    EXPECT_RUN(walk(tree, "w"), T + "a\n" + T + "sock\n" + L + "z\n" + summary(0, 3),
               {"open w/sock: device not configured"}, 1);
}

// ---------------------------------------------------------------------------
// Permissions (run unprivileged: root ignores permission bits)

TEST(TextPermissions, UnreadableSubdirectoryIsShownCountedAndReported) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    // The mode is set last, since without root's rights no file could be made in a directory with
    // mode 0000. The same order is needed in the other permission tests.
    tree.dir("sub").file("sub/f").chmod("sub", 0000);
    // 0311 gives the owner write and search, and all others search alone. Reading therefore fails
    // whether or not the program runs as the owner.
    tree.dir("subx").file("subx/f").chmod("subx", 0311);  // search, no read
    tree.file("z");
    // The start is typed as "./", yet the errors name "sub" and "subx", because child paths are
    // joined to the cleaned start.
    EXPECT_RUN(run({"./", cutoff}, asNobody(tree)),
               T + "sub\n" + T + "subx\n" + L + "z\n" + summary(2, 1),
               {"open sub: permission denied", "open subx: permission denied"}, 1);
}

TEST(TextPermissions, UnreadableFileIsReportedAfterItsLineAndStillCounted) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    // name, mode, whether opening it fails for the unprivileged user
    std::vector<std::tuple<std::string, mode_t, bool>> files = {{"a", 0644, false},
                                                                {"b-secret", 0000, true},
                                                                {"d-owner-cannot-read", 0044, true},
                                                                {"z", 0644, false}};
    // Read permission through the "other" bits needs an owner other than
    // the user who runs the program.
    if (e2e::isRoot()) files.insert(files.begin() + 2, {"c-other-only", 0004, false});
    // From here the loop builds three views of the same list: the tree output, the error lines,
    // and the merged stream in which both are interleaved. The list must be in byte order, as the
    // last connector goes to its final element.
    std::string out;
    std::vector<std::string> errors;
    std::vector<std::string> mergedLines;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& [name, mode, fails] = files[i];
        tree.file(name, "x", mode);
        const std::string line = (i + 1 < files.size() ? T : L) + name + "\n";
        out += line;
        mergedLines.push_back(line);
        if (fails) {
            errors.push_back("open " + name + ": permission denied");
            // The empty string marks the place. It cannot be mistaken for a tree line, since each
            // of those ends in a newline.
            mergedLines.push_back("");  // the error line goes here
        }
    }
    // Mode 0044 denies the owner and allows everyone else, and the system checks only the first
    // class that matches. As root, the file has to be given to the user who runs the program;
    // otherwise the "other" bits would let that user read it.
    if (e2e::isRoot()) tree.chown("d-owner-cannot-read", nobody, nobody);
    const int count = static_cast<int>(files.size());
    out += summary(0, count);
    mergedLines.push_back(summary(0, count));
    EXPECT_RUN(run({".", cutoff}, asNobody(tree)), out, errors, 1);

    // On one stream each error line follows its entry's tree line.
    const RunResult merged = run({".", cutoff}, asNobody(tree, true));
    const std::vector<std::string> lines = splitLines(merged.out);
    // The sizes must agree before the loop, because it indexes both lists with the same i.
    ASSERT_EQ(lines.size(), mergedLines.size()) << merged.out;
    std::size_t nextError = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A marker takes the next expected error. There is one marker per entry of `errors`,
        // pushed together with it, so nextError cannot run past the end.
        if (mergedLines[i].empty()) {
            EXPECT_TRUE(isErrorLine(lines[i], errors[nextError++])) << "line " << i + 1;
        } else {
            EXPECT_EQ(lines[i], mergedLines[i]) << "line " << i + 1;
        }
    }
    EXPECT_EQ(merged.exitCode, 1);
}

TEST(TextPermissions, EntriesOfDirectoryWithoutSearchPermissionAreSkipped) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    // The hidden file is there to show that hidden names are dropped before they are looked up: no
    // "stat locked/.hidden" line is expected.
    tree.dir("locked").file("locked/a").file("locked/b").file("locked/.hidden").dir("locked/sub");
    tree.chmod("locked", 0444);  // the names can be read, the entries not reached
    // A link whose target lies behind it is a listed link, not a failure.
    tree.symlink("link-into-locked", "locked/a");
    // The three entries that cannot be looked up get an error but neither a tree line nor a count.
    // What remains is the link as 1 file and "locked" as 1 directory.
    EXPECT_RUN(run({".", cutoff}, asNobody(tree)),
               T + "link-into-locked\n" + L + "locked\n" + summary(1, 1),
               {"stat locked/a: permission denied", "stat locked/b: permission denied",
                "stat locked/sub: permission denied"},
               1);
}

TEST(TextPermissions, UnreadableStartIsReportedAsTyped) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    tree.dir("start").file("start/f").chmod("start", 0000);
    // A directory that can be searched but not read fails in the same way as one with no
    // permissions, and its trailing slash stays in the message.
    tree.dir("searchable").file("searchable/f").chmod("searchable", 0311);
    EXPECT_RUN(run({"start", cutoff}, asNobody(tree)), summary(0, 0),
               {"open start: permission denied"}, 1);
    EXPECT_RUN(run({"searchable/", cutoff}, asNobody(tree)), summary(0, 0),
               {"open searchable/: permission denied"}, 1);
}

// ---------------------------------------------------------------------------
// Switches

TEST(TextSwitches, HelpAndSwitchErrorsWriteUsageAndNothingElse) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> argv0;
        std::string errorLine;  // empty for a request for help
        int exitCode;
    };
    // Asking for help ends with status 0 even as "--help=no", and a switch error with 2. "--x=1"
    // is reported as "-x", without its second dash and its value, and a valid "-j" before the bad
    // switch changes nothing.
    const Case cases[] = {
        {{"-h"}, "bin/x", "", 0},
        {{"--help=no", ".", cutoff}, "freshtree", "", 0},
        {{"-h"}, std::nullopt, "", 0},
        {{"-x"}, "bin/x", "flag provided but not defined: -x\n", 2},
        {{"--x=1", ".", cutoff}, "bin/x", "flag provided but not defined: -x\n", 2},
        {{"-H"}, "bin/x", "flag provided but not defined: -H\n", 2},
        {{"-j", "-x"}, "bin/x", "flag provided but not defined: -x\n", 2},
        {{"-j=maybe"}, "bin/x", "invalid boolean value \"maybe\" for -j: parse error\n", 2},
        {{"-j="}, "bin/x", "invalid boolean value \"\" for -j: parse error\n", 2},
        {{"---j"}, "bin/x", "bad flag syntax: ---j\n", 2},
    };
    TempTree tree;
    tree.file("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const RunResult r = run(c.args, {.cwd = tree.root(), .argv0 = c.argv0});
        EXPECT_EQ(r.out, "");
        // Usage goes to standard error for help as well, and standard output stays empty. Without
        // an explicit argument 0 the run uses the program's path, so the usage line is expected to
        // show that.
        EXPECT_EQ(r.err, c.errorLine + usage(c.argv0 ? *c.argv0 : e2e::programPath));
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
    // One tree serves every case, so a single check after the loop covers all of them, including
    // the one where "-j" was accepted before the error.
    EXPECT_FALSE(::access(tree.path("output.json").c_str(), F_OK) == 0);
}

TEST(TextSwitches, SwitchErrorOnATerminalCannotDriveIt) {
    // The argument as typed and argument 0 both reach the screen.
    const std::string title = "-\x1b]0;title\x07";
    // The same bytes must arrive unchanged on a pipe and masked on a terminal, where ESC and BEL
    // each become one "?".
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        const RunResult r = run({title}, {.stderrTerminal = terminal, .argv0 = "bin/\x1bx"});
        // The leading dash of the argument is left out here because the expected message below
        // already contains it.
        const std::string shown = terminal ? "?]0;title?" : "\x1b]0;title\x07";
        EXPECT_EQ(r.err, "flag provided but not defined: -" + shown + "\n" +
                             usage(terminal ? "bin/?x" : "bin/\x1bx"));
        EXPECT_EQ(r.exitCode, 2);
    }
}

// ---------------------------------------------------------------------------
// Output streams

TEST(TextOutput, FailedWriteToStandardOutputEndsTheRun) {
    struct Case {
        const char* what;
        std::function<void(TempTree&)> make;
    };
    // Every write to /dev/full fails with "no space left on device". The cases differ in when the
    // first write happens: with the summary, with tree lines, or when pending lines are flushed
    // ahead of an error line.
    const Case cases[] = {
        {"summary only", [](TempTree&) {}},
        {"tree lines", [](TempTree& t) { t.file("a").dir("b").file("b/c"); }},
        // The pending lines are written before the socket's error line; that
        // write fails first and is the only error line.
        {"before an error line", [](TempTree& t) { t.file("a").socket("sock").file("z"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        c.make(tree);
        EXPECT_RUN(walk(tree, ".", {.cwd = tree.root(), .stdoutFile = "/dev/full"}), "",
                   {"write standard output: no space left on device"}, 1);
    }
}

TEST(TextOutput, ClosedPipeEndsTheRunBySigpipe) {
    TempTree tree;
    tree.file("a");
    const RunResult r = walk(tree, ".", {.cwd = tree.root(), .stdoutNoReader = true});
    // The process has to be ended by the signal itself. A run that handled the failed write would
    // exit with a status and leave an error line, which the next check rules out.
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
}

// More tree output than one buffer holds comes before the error line, and a
// directory this large takes more than one read of its entries.
TEST(TextOutput, ErrorLineFollowsItsTreeLineOnASharedStream) {
    TempTree tree;
    // Each name is 1 + 4 + 48 = 53 bytes long and fits the 80-byte buffer. 2000 names with their
    // newlines come to 108000 bytes on each side of the socket, not counting connectors.
    const std::string padding(48, 'x');
    std::string before;
    std::string after;
    char name[80];
    for (int i = 0; i < 2000; ++i) {
        // "a" sorts before "m-sock" and "s" after it, and the four zero-padded digits make byte
        // order equal to number order. This is why the two halves can be built in one loop.
        std::snprintf(name, sizeof name, "a%04d%s", i, padding.c_str());
        tree.file(name);
        before += T + name + "\n";
        std::snprintf(name, sizeof name, "s%04d%s", i, padding.c_str());
        tree.file(name);
        after += (i == 1999 ? L : T) + name + "\n";
    }
    tree.socket("m-sock");
    before += T + "m-sock\n";
    // 2000 files before the socket, 2000 after it and the socket itself make 4001.
    after += summary(0, 4001);
    const std::string message = "open m-sock: device not configured";

    const RunResult merged = walk(tree, ".", {.cwd = tree.root(), .merge = true});
    // This has to stop the test on failure, since the substr below relies on the output being at
    // least as long as `before`.
    ASSERT_EQ(merged.out.compare(0, before.size(), before), 0) << "tree lines before the error";
    const std::string rest = merged.out.substr(before.size());
    const auto end = rest.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(isErrorLine(rest.substr(0, end + 1), message));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, each more than 100000
    // bytes long.
    EXPECT_TRUE(rest.substr(end + 1) == after) << "tree lines after the error differ";
    EXPECT_EQ(merged.exitCode, 1);

    const RunResult separate = walk(tree, ".");
    EXPECT_TRUE(separate.out == before + after);
    EXPECT_TRUE(areErrorLines(separate.err, {message}));
}

// Entries are named by paths; one at the system's length limit cannot be
// looked up and is reported, the walk above it goes on.
TEST(TextOutput, EntryPastThePathLengthLimitIsReported) {
    TempTree tree;
    const std::string name = "dddddddddd";
    int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The directories are made one at a time relative to an open descriptor, because the full path
    // of the deeper ones is too long for the system to take. 380 levels go past the limit, so the
    // walk stops at a directory that does exist.
    for (int level = 0; level < 380; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(child, 0);
        fd = child;
    }
    ::close(fd);
    // Level k has a path of 11k - 1 bytes; 4095 is the longest the system takes.
    std::string out;
    std::string prefix;
    // Level 372 has a path of 11 * 372 - 1 = 4091 bytes and still fits; level 373 would need 4102.
    // So 372 lines are expected, each one the only entry of its directory.
    for (int level = 1; level <= 372; ++level) {
        out += prefix + L + name + "\n";
        prefix += B;
    }
    std::string tooLong = name;
    // Joins 373 names, the first path over the limit. It appears in the error line but is neither
    // listed nor counted.
    for (int level = 2; level <= 373; ++level) tooLong += "/" + name;
    EXPECT_RUN(walk(tree, "."), out + summary(372, 0), {"stat " + tooLong + ": file name too long"},
               1);
}

TEST(TextOutput, ControlBytesInNamesAreMaskedOnlyOnATerminal) {
    TempTree tree;
    // A character that decodes but is not printable becomes one "?", however many bytes it has: C2
    // 9B gives one. Bytes that do not form a valid sequence give one "?" each, so four stray bytes
    // give four. The literal after \x9b is split because the digit 1 would otherwise be read as
    // part of the escape.
    const std::vector<std::pair<std::string, std::string>> names = {
        // name, as shown on a terminal
        {"b\tc", "b?c"},
        {"c\xc2\x9b"
         "1m",
         "c?1m"},
        {"d\x7f", "d?"},
        {"e\x1b[2Jx", "e?[2Jx"},
        {"f\xc3\xa9", "f\xc3\xa9"},
        {"g\xc2\xa0", "g?"},             // no-break space: not printable
        {"h\xc2", "h?"},                 // a sequence cut short
        {"i\x80\x81\x8f\x9f", "i????"},  // continuation bytes alone
        {"j\xff\xfe", "j??"},            // would look exactly like "j"
        {"k\x9b", "k?"},                 // an 8-bit control sequence introducer
        {"l\xe2\x80\xae"
         "x",
         "l?x"},  // U+202E reorders what follows
    };
    std::string raw;
    std::string masked;
    for (const auto& [name, shown] : names) {
        tree.file(name);
        raw += T + name + "\n";
        masked += T + shown + "\n";
    }
    // The socket brings a control byte into an error line too. "s" sorts after all the names
    // above, so it takes the last connector, and with the 11 files it makes 12.
    tree.socket("s\x1bq");
    raw += L + "s\x1bq\n" + summary(0, 12);
    masked += L + "s?q\n" + summary(0, 12);
    const std::string rawError = "open s\x1bq: device not configured";
    const std::string maskedError = "open s?q: device not configured";

    struct Case {
        bool outTerminal;
        bool errTerminal;
    };
    // Each stream is masked by its own kind, so a name can be masked in the listing and raw in the
    // error line of the same run, or the other way round.
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string("stdout ") + (c.outTerminal ? "tty" : "pipe") + ", stderr " +
                     (c.errTerminal ? "tty" : "pipe"));
        EXPECT_RUN(walk(tree, ".",
                        {.cwd = tree.root(),
                         .stdoutTerminal = c.outTerminal,
                         .stderrTerminal = c.errTerminal}),
                   c.outTerminal ? masked : raw, {c.errTerminal ? maskedError : rawError}, 1);
    }

    // Both on one terminal: lines written as produced, in order.
    const RunResult both =
        walk(tree, ".", {.cwd = tree.root(), .stdoutTerminal = true, .stderrTerminal = true});
    const std::vector<std::string> lines = splitLines(both.out);
    // 12 entries, 1 error line and 1 summary make 14. The socket is the twelfth entry, at index
    // 11, and its error follows directly at index 12.
    ASSERT_EQ(lines.size(), 14u) << both.out;
    EXPECT_EQ(lines[11], L + "s?q\n");
    EXPECT_TRUE(isErrorLine(lines[12], maskedError));
    EXPECT_EQ(lines[13], summary(0, 12));
    EXPECT_EQ(both.exitCode, 1);
}

// ---------------------------------------------------------------------------
// Error lines

TEST(TextErrorLines, HeaderCarriesTheLocalDateAndTime) {
    struct Case {
        std::string zone;
        std::int64_t offsetSeconds;  // local time minus UTC
    };
    TempTree tree;
    // In this form of TZ the sign is the reverse of the usual one: "XYZ-5" is five hours ahead of
    // UTC and "XYZ+11" eleven hours behind.
    for (const Case& c :
         {Case{"TZ=XYZ-5", 5 * 3600}, Case{"TZ=XYZ+11", -11 * 3600}, Case{"TZ=UTC0", 0}}) {
        SCOPED_TRACE(c.zone);
        // The clock is read before and after the run, so the time in the header must fall between
        // the two however long the run takes.
        const std::time_t before = std::time(nullptr);
        const RunResult r = run({"nosuch", cutoff}, {.cwd = tree.root(), .env = {c.zone}});
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(areErrorLines(r.err, {"open nosuch: no such file or directory"}));
        const std::optional<e2e::ErrorHeader> h = e2e::parseErrorHeader(r.err);
        ASSERT_TRUE(h.has_value());
        std::tm local{};
        // The tm structure counts years from 1900 and months from 0, while the header carries them
        // as written.
        local.tm_year = h->year - 1900;
        local.tm_mon = h->month - 1;
        local.tm_mday = h->day;
        local.tm_hour = h->hour;
        local.tm_min = h->minute;
        local.tm_sec = h->second;
        // timegm reads the local fields as if they were UTC, and subtracting the offset gives the
        // real time. At 12:00 UTC a run in "XYZ-5" shows 17:00, and 17:00 less 18000 seconds is
        // 12:00 again.
        const std::int64_t shown = static_cast<std::int64_t>(::timegm(&local)) - c.offsetSeconds;
        // The header has whole seconds, and one second of slack on each side absorbs rounding
        // between the two clock readings.
        EXPECT_GE(shown, static_cast<std::int64_t>(before) - 1);
        EXPECT_LE(shown, static_cast<std::int64_t>(after) + 1);
    }
}

}  // namespace
