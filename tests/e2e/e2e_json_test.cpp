// End-to-end tests of JSON mode: the built program runs on real trees made
// in a temporary directory; output.json is compared byte for byte, standard
// output, standard error (error-line headers by their form) and the exit
// status exactly.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/document_decoder.hpp"
#include "support/error_lines.hpp"
#include "support/file_content.hpp"
#include "support/json_expect.hpp"
#include "support/program_run.hpp"
#include "support/shell.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"
#include "support/unprivileged.hpp"

namespace {

using e2e::areErrorLines;
using e2e::exists;
using e2e::expectRun;
using e2e::jsonDocument;
using e2e::JsonFolder;
using e2e::namesIn;
using e2e::readFile;
using e2e::run;
using e2e::Run;
using e2e::RunOptions;
using e2e::RunResult;
using e2e::statOf;
using e2e::summary;
using e2e::TempTree;

// Serves as both owner and group when a suite run by root gives a file away, so a kept owner can
// be told from the user the program runs as.
constexpr uid_t nobody = 65534;

// Runs JSON mode with `args` after argument 0, in the tree's root unless
// told otherwise.
Run jsonRun(const TempTree& tree, const std::vector<std::string>& args, RunOptions options = {}) {
    // An empty `cwd` counts as unset, so a case can pass just a umask, say, and still run in the
    // root. `options` is a copy, so the caller's own stays as it was.
    if (options.cwd.empty()) options.cwd = tree.root();
    return run(args, options);
}

// The run's lines and status, and the document it left in `cwd`.
void expectDocument(const Run& r, const std::string& cwd, const std::string& document,
                    const std::string& out, const std::vector<std::string>& errors = {},
                    int exitCode = 0) {
    // The document is compared for failing runs too: a walk that ends with status 1 still has to
    // leave its output.json.
    expectRun(r, out, errors, exitCode);
    const std::string path = cwd + "/output.json";
    // A fatal failure here leaves this helper but not the calling test, which goes on with its
    // next check.
    ASSERT_TRUE(exists(path)) << "no output.json in " << cwd;
    EXPECT_EQ(readFile(path), document);
}

// The trace adds the caller's line to a failure, which would otherwise point into the helper
// alone. The macro has to be variadic: the preprocessor splits a braced list such as `{"a", "b"}`
// at its commas, and `__VA_ARGS__` joins the pieces again.
#define EXPECT_DOCUMENT(...)               \
    do {                                   \
        SCOPED_TRACE("expected run here"); \
        expectDocument(__VA_ARGS__);       \
    } while (0)

// For these runs the mode of `cwd` decides whether output.json can be created: the tests give 0777
// where it must be and 0555 where it must not.
RunOptions asNobody(const std::string& cwd) {
    RunOptions o;
    o.cwd = cwd;
    o.asNobody = true;
    return o;
}

// ---------------------------------------------------------------------------
// The document

TEST(JsonDocument, EmptyDirectoryGivesThe55ByteDocument) {
    TempTree tree;
    const std::string expected =
        "{\n"
        "    \"Name\": \".\",\n"
        "    \"Files\": [],\n"
        "    \"Folders\": {}\n"
        "}";
    // 2 + 17 + 17 + 18 + 1 bytes, with no newline after the last brace. The check is on the
    // literal itself, so a slip in typing it shows before the program is blamed.
    ASSERT_EQ(expected.size(), 55u);
    EXPECT_DOCUMENT(jsonRun(tree, {"-j"}), tree.root(), expected, summary(0, 0));
}

TEST(JsonDocument, ExampleTreeGivesThe355ByteDocument) {
    TempTree tree;
    // Made out of order, so the document's order has to come from the program: `a&b` sorts before
    // `b.txt`, and its one ampersand takes six bytes when written.
    tree.file("b.txt", "b").file("a&b").dir("sub").file("sub/c.txt", "c");
    const std::string expected =
        "{\n"
        "    \"Name\": \".\",\n"
        "    \"Files\": [\n"
        "        {\n"
        "            \"Name\": \"a\\u0026b\"\n"
        "        },\n"
        "        {\n"
        "            \"Name\": \"b.txt\"\n"
        "        }\n"
        "    ],\n"
        "    \"Folders\": {\n"
        "        \"sub\": {\n"
        "            \"Name\": \"sub\",\n"
        "            \"Files\": [\n"
        "                {\n"
        "                    \"Name\": \"c.txt\"\n"
        "                }\n"
        "            ],\n"
        "            \"Folders\": {}\n"
        "        }\n"
        "    }\n"
        "}";
    ASSERT_EQ(expected.size(), 355u);
    // One folder and three files: the start directory itself is not counted.
    EXPECT_DOCUMENT(jsonRun(tree, {"-j", "."}), tree.root(), expected, summary(1, 3));
}

// ---------------------------------------------------------------------------
// Operands

TEST(JsonOperands, SwitchFormsAndTheDirectoryOperand) {
    TempTree tree;
    tree.dir("work").file("work/f").dir("work/sub").file("work/sub/h");
    tree.dir("data").file("data/g");
    const std::string work = tree.path("work");
    // Appears as a nested folder when the walk starts at `work`. When `sub` is the start, its root
    // object carries the operand's spelling instead.
    const JsonFolder sub{"sub", {"h"}};
    struct Case {
        std::vector<std::string> args;
        JsonFolder root;
        std::string out;
    };
    // Whatever the operand, the document is looked for in `work`, the working directory, even when
    // the walk starts in `../data/`. In the third case everything after the first operand is
    // ignored: `nosuch` gives no error, and neither `-x` nor the date changes the result.
    const Case cases[] = {
        {{"-j"}, {".", {"f"}, {sub}}, summary(1, 2)},
        {{"-j", "sub"}, {"sub", {"h"}}, summary(0, 1)},
        {{"-j", "sub", "nosuch", "-x", "2021-01-01"}, {"sub", {"h"}}, summary(0, 1)},
        {{"--j", "sub"}, {"sub", {"h"}}, summary(0, 1)},
        {{"-j=true", "sub"}, {"sub", {"h"}}, summary(0, 1)},
        {{"-j=1", "sub"}, {"sub", {"h"}}, summary(0, 1)},
        {{"--j=T", "sub"}, {"sub", {"h"}}, summary(0, 1)},
        // The root's Name is the operand as typed: not cleaned, slashes kept.
        {{"-j", "../data/"}, {"../data/", {"g"}}, summary(0, 1)},
        {{"-j", "sub//"}, {"sub//", {"h"}}, summary(0, 1)},
        {{"-j", "./sub/."}, {"./sub/.", {"h"}}, summary(0, 1)},
        {{"-j", work + "/"}, {work + "/", {"f"}, {sub}}, summary(1, 2)},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        // The previous case's document has to go first. Left in place, it would be listed as one
        // more file when the walk starts at `work`, making the last case's summary (1, 3), and a
        // run that wrote nothing could pass on the old text.
        ASSERT_TRUE(!exists(work + "/output.json") ||
                    ::unlink((work + "/output.json").c_str()) == 0);
        EXPECT_DOCUMENT(run(c.args, {.cwd = work}), work, jsonDocument(c.root), c.out);
    }
}

// ---------------------------------------------------------------------------
// The folder tree

TEST(JsonTree, HiddenEntriesAreLeftOutAndTimesPlayNoPart) {
    TempTree tree;
    // Hidden directories are not entered either: `config` and `objects` have plain names, yet they
    // appear neither in the document nor in the counts.
    tree.file(".env").dir(".git").file(".git/config").dir(".git/objects");
    tree.file("epoch").mtime("epoch", 0);
    tree.file("future").mtime("future", 4102444800);  // 2100
    tree.dir("old").file("old/new").file("old/.hidden").dir("old/.cache").file("old/.cache/x");
    // Set after the entries are made, because creating an entry updates the directory's own time.
    // The value is negative, one year before the epoch.
    tree.mtime("old", -86400 * 365);
    EXPECT_DOCUMENT(jsonRun(tree, {"-j"}), tree.root(),
                    jsonDocument({".", {"epoch", "future"}, {{"old", {"new"}}}}), summary(1, 3));
}

TEST(JsonTree, FoldersAreOrderedByRawNameBytes) {
    TempTree tree;
    // Written forms sort differently: "a\u0026b" would follow "a-b".
    for (const std::string name : {"z", "a-b", "\xc3\xa9", "a&b", "a.d", "a", "B"}) {
        tree.dir(name).file(name + "/in");
    }
    tree.file("x-y").file("x&y").file("X");
    const auto folder = [](const std::string& name) { return JsonFolder{name, {"in"}}; };
    // By bytes, `B` (0x42) comes before `a`, and after the shared `a` come `&` (0x26), `-` (0x2d)
    // and `.` (0x2e); the two-byte name starts with 0xc3 and so is last. The expected names are
    // given in written form, escapes included. The ten files are the seven named `in` and the
    // three in the root.
    EXPECT_DOCUMENT(jsonRun(tree, {"-j"}), tree.root(),
                    jsonDocument({".",
                                  {"X", "x\\u0026y", "x-y"},
                                  {folder("B"), folder("a"), folder("a\\u0026b"), folder("a-b"),
                                   folder("a.d"), folder("z"), folder("\xc3\xa9")}}),
                    summary(7, 10));
}

TEST(JsonTree, LinksPipesAndSockets) {
    TempTree tree;
    tree.dir("target").file("target/t").dir("target/tsub").file("target/tsub/u");
    tree.dir("w").file("w/a").fifo("w/fifo").socket("w/sock");
    tree.symlink("w/dangling", "nowhere").symlink("w/self", "self");
    tree.symlink("w/dirlink", "../target").symlink("w/filelink", "../target/t");
    // `up` and `start` both lead back to `w`, one by a relative path and one by an absolute path,
    // so following either would go round without end.
    tree.dir("w/sub")
        .file("w/sub/k")
        .symlink("w/sub/up", "..")
        .symlink("w/sub/start", tree.path("w"));
    // A link to a directory is walked like a directory, as `dirlink` shows. The two that loop back
    // are kept as empty folders, and links that resolve to nothing are listed as files.
    const JsonFolder expected{
        "w",
        {"a", "dangling", "fifo", "filelink", "self", "sock"},
        {{"dirlink", {"t"}, {{"tsub", {"u"}}}}, {"sub", {"k"}, {{"start"}, {"up"}}}}};
    // Five folders: `dirlink`, `tsub`, `sub`, `start` and `up`. Nine files: six in `w`, then `t`,
    // `u` and `k`. The pipe and the broken links are counted without an error line; the socket is
    // counted and reported as well.
    EXPECT_DOCUMENT(jsonRun(tree, {"-j", "w"}), tree.root(), jsonDocument(expected), summary(5, 9),
                    {"open w/sock: device not configured",
                     "open w/sub/start: too many levels of symbolic links",
                     "open w/sub/up: too many levels of symbolic links"},
                    1);
}

// Every name decodes back to its bytes, malformed UTF-8 replaced, from a
// document that a strict reader accepts as UTF-8 and JSON.
TEST(JsonTree, OddByteNamesGiveValidJsonThatDecodesToTheNames) {
    if (!e2e::haveTool("python3")) GTEST_SKIP() << "SKIPPED: python3 is not installed";
    if (!e2e::haveTool("jq")) GTEST_SKIP() << "SKIPPED: jq is not installed";
    // U+FFFD in UTF-8. One stands for each malformed byte, so the two bytes of a sequence cut
    // short give two of them.
    const std::string replacement = "\xef\xbf\xbd";
    // In byte order: name, and the name as decoded.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"<>&", "<>&"},
        {"back\\slash", "back\\slash"},
        {"bs\x08", "bs\x08"},
        {"cr\rhere", "cr\rhere"},
        {"ctl\x01", "ctl\x01"},
        {"cut\xe2\x82", "cut" + replacement + replacement},
        {"del\x7f", "del\x7f"},
        {"esc\x1b[31m", "esc\x1b[31m"},
        {"ff\xff", "ff" + replacement},
        {"formfeed\x0c", "formfeed\x0c"},
        {"lf\nhere", "lf\nhere"},
        {"lone\xe9", "lone" + replacement},
        {"ls\xe2\x80\xa8", "ls\xe2\x80\xa8"},
        {"ps\xe2\x80\xa9", "ps\xe2\x80\xa9"},
        {"quote\"", "quote\""},
        {"tab\there", "tab\there"},
        {"utf8\xc3\xa9", "utf8\xc3\xa9"},
    };
    // The bad byte is followed by `>`, which must survive: the replacement may not swallow the
    // character after it.
    const std::string dir = "dir\n<\xe9>";
    TempTree tree;
    tree.dir("w");
    for (const auto& [name, decoded] : files) tree.file("w/" + name);
    tree.dir("w/" + dir).file("w/" + dir + "/x\"y");

    const RunResult r = jsonRun(tree, {"-j", "w"});
    // The 17 names in the table and the one file inside the odd directory. Strange bytes are no
    // error, so the status stays 0.
    EXPECT_RUN(r, summary(1, 18), {}, 0);
    const std::string path = tree.path("output.json");
    EXPECT_EQ(
        e2e::shell("jq -e 'type == \"object\"' " + e2e::shellQuote(path) + " >/dev/null").exitCode,
        0)
        << "jq refuses the document";

    // The decoder's lines: N for a folder's Name, F for a file, K for a key under Folders. Names
    // are in hex so that one holding a newline cannot break a line in two.
    std::string expected = "N " + e2e::hex("w") + "\n";
    for (const auto& [name, decoded] : files) expected += "F " + e2e::hex(decoded) + "\n";
    const std::string dirDecoded = "dir\n<" + replacement + ">";
    // The directory's name is expected twice, as the key and as the Name inside the object, and
    // both must have the bad byte replaced.
    expected += "K " + e2e::hex(dirDecoded) + "\nN " + e2e::hex(dirDecoded) + "\nF " +
                e2e::hex("x\"y") + "\n";
    const e2e::CommandResult decoded = e2e::decodeDocument(path);
    ASSERT_EQ(decoded.exitCode, 0) << "a strict reader refuses the document";
    EXPECT_EQ(decoded.out, expected);

    // The escapes are the document's own, not merely equivalent ones.
    const std::string document = readFile(path);
    // A decoder accepts a raw character and its escape alike, so the text itself is searched. Here
    // `<`, `>`, `&`, U+2028 and replaced bytes must be escaped, while a well-formed accented
    // letter keeps its two bytes.
    for (const std::string written :
         {"\"Name\": \"\\u003c\\u003e\\u0026\"", "\"Name\": \"cut\\ufffd\\ufffd\"",
          "\"Name\": \"ls\\u2028\"", "\"Name\": \"utf8\xc3\xa9\"", "\"Name\": \"bs\\u0008\"",
          "\"dir\\n\\u003c\\ufffd\\u003e\": {", "\"Name\": \"x\\\"y\""}) {
        EXPECT_NE(document.find(written), std::string::npos) << written;
    }
}

// ---------------------------------------------------------------------------
// Writing output.json

TEST(JsonOutputFile, SecondRunListsTheFirstRunsDocumentInByteOrder) {
    TempTree tree;
    tree.file("a").file("p").file("z");
    EXPECT_DOCUMENT(jsonRun(tree, {"-j"}), tree.root(), jsonDocument({".", {"a", "p", "z"}}),
                    summary(0, 3));
    // The first document did not list itself; now it is an ordinary entry that sorts between `a`
    // and `p`.
    EXPECT_DOCUMENT(jsonRun(tree, {"-j"}), tree.root(),
                    jsonDocument({".", {"a", "output.json", "p", "z"}}), summary(0, 4));
}

TEST(JsonOutputFile, ExistingFileIsReplacedKeepingModeAndOwner) {
    TempTree tree;
    tree.dir("w").file("w/f");
    // Far longer than the new document, so any old bytes left behind the new end would show in the
    // comparison.
    const std::string old(10000, 'x');

    tree.dir("plain").file("plain/output.json", old, 0640);
    // Changing the owner takes root. Otherwise the file belongs to the user running the suite, and
    // the checks below compare that owner.
    if (e2e::isRoot()) tree.chown("plain/output.json", nobody, nobody);
    const struct stat before = statOf(tree.path("plain/output.json"));
    EXPECT_DOCUMENT(run({"-j", "../w"}, {.cwd = tree.path("plain")}), tree.path("plain"),
                    jsonDocument({"../w", {"f"}}), summary(0, 1));
    const struct stat after = statOf(tree.path("plain/output.json"));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place

    // A file with other hard links is written in place, so every name keeps
    // seeing the document.
    tree.dir("hard").file("hard/output.json", old, 0640);
    // The second name raises the link count to two. A new file put in the place of output.json
    // would leave `other` with the old text.
    ASSERT_EQ(::link(tree.path("hard/output.json").c_str(), tree.path("hard/other").c_str()), 0);
    const struct stat linkedBefore = statOf(tree.path("hard/output.json"));
    EXPECT_DOCUMENT(run({"-j", "../w"}, {.cwd = tree.path("hard")}), tree.path("hard"),
                    jsonDocument({"../w", {"f"}}), summary(0, 1));
    // The same inode before and after is the proof that nothing was swapped in.
    EXPECT_EQ(statOf(tree.path("hard/output.json")).st_ino, linkedBefore.st_ino);
    EXPECT_EQ(readFile(tree.path("hard/other")), jsonDocument({"../w", {"f"}}));

    // A symbolic link of that name is followed, to an existing file and to
    // one that is created.
    tree.dir("linked").file("linked/target.json", old).symlink("linked/output.json", "target.json");
    // The target is relative, so `made.json` has to appear beside the link, in `dangling`.
    tree.dir("dangling").symlink("dangling/output.json", "made.json");
    for (const std::string dir : {"linked", "dangling"}) {
        SCOPED_TRACE(dir);
        EXPECT_RUN(run({"-j", tree.path("w")}, {.cwd = tree.path(dir)}), summary(0, 1), {}, 0);
        // The link must still be a link: a new file moved onto this name would have taken its
        // place.
        EXPECT_TRUE(S_ISLNK(statOf(tree.path(dir + "/output.json")).st_mode));
        EXPECT_EQ(readFile(tree.path(dir + "/output.json")), jsonDocument({tree.path("w"), {"f"}}));
    }
}

TEST(JsonOutputFile, WritableFileInAnUnwritableDirectoryIsWrittenInPlace) {
    // Permission bits do not hold root back, so the case means something only when the program
    // runs as another user.
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    tree.dir("w").file("w/f");
    // The file's mode allows writing while the directory's forbids creating, which rules out a new
    // file beside the old one.
    tree.dir("locked").file("locked/output.json", std::string(5000, 'x'), 0666);
    // Neither the unprivileged user nor an ordinary one running the suite
    // (the directory's owner) may create files here.
    tree.chmod("locked", 0555);
    const struct stat before = statOf(tree.path("locked/output.json"));
    EXPECT_DOCUMENT(run({"-j", "../w"}, asNobody(tree.path("locked"))), tree.path("locked"),
                    jsonDocument({"../w", {"f"}}), summary(0, 1));
    EXPECT_EQ(statOf(tree.path("locked/output.json")).st_ino, before.st_ino);
}

// `count` files with 150-byte names in `dir`: a document of about
// 190 bytes a file.
void fillWide(TempTree& tree, const std::string& dir, int count) {
    tree.dir(dir);
    const std::string stem(150, 'n');
    for (int i = 0; i < count; ++i) tree.file(dir + "/" + stem + std::to_string(i));
}

TEST(JsonOutputFile, FileSizeLimitIsReportedAndLeavesThePreviousDocument) {
    TempTree tree;
    // A document of roughly 190,000 bytes, well past the limit of 102,400 set below, so the write
    // has to fail before its end.
    fillWide(tree, "wide", 1000);
    const std::string previous = "{\n    \"Name\": \"previous\"\n}";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "written in place (a second hard link)" : "replaced");
        const std::string dir = linked ? "linked" : "plain";
        tree.dir(dir).file(dir + "/output.json", previous);
        std::vector<std::string> names{"output.json"};
        if (linked) {
            ASSERT_EQ(
                ::link(tree.path(dir + "/output.json").c_str(), tree.path(dir + "/other").c_str()),
                0);
            // `other` goes in front because the list is compared in sorted order, and `ot` comes
            // before `ou`.
            names.insert(names.begin(), "other");
        }
        // The walk has succeeded by the time the write fails, so the full summary is still printed
        // and only the error line and status 1 tell of the failure.
        EXPECT_RUN(run({"-j", "../wide"}, {.cwd = tree.path(dir), .fileSizeLimit = 100 * 1024}),
                   summary(0, 1000), {"write output.json: file too large"}, 1);
        // The old text must survive under both names, even in the linked case, where the file
        // itself is the one to be written.
        for (const std::string& name : names)
            EXPECT_EQ(readFile(tree.path(dir + "/" + name)), previous);
        // Checks that no partly written file is left in the directory under another name.
        EXPECT_EQ(namesIn(tree.path(dir)), names);
    }
}

TEST(JsonOutputFile, SmallStackStillCopiesInPlace) {
    TempTree tree;
    fillWide(tree, "wide", 1000);
    tree.dir("linked").file("linked/output.json", "OLD");
    ASSERT_EQ(::link(tree.path("linked/output.json").c_str(), tree.path("linked/other").c_str()),
              0);
    // The stack is limited to 65,536 bytes, less than half the document, so the contents cannot be
    // held there whole while they are copied.
    EXPECT_RUN(run({"-j", "../wide"}, {.cwd = tree.path("linked"), .stackLimit = 64 * 1024}),
               summary(0, 1000), {}, 0);
    const std::string document = readFile(tree.path("linked/output.json"));
    // The names alone come to 1000 × 150 bytes. The floor makes sure the document really was
    // larger than the stack.
    EXPECT_GT(document.size(), 150000u);
    EXPECT_EQ(readFile(tree.path("linked/other")), document);
    EXPECT_EQ(namesIn(tree.path("linked")), (std::vector<std::string>{"other", "output.json"}));
}

TEST(JsonOutputFile, NewFileGets0644LessTheUmask) {
    // Each mode is 0644 with the mask's bits cleared: 027 takes away read from others and leaves
    // 0640. Mask 0 is the telling case, since a file asked for with 0666 would pass under 022 but
    // not here.
    const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {027, 0640}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE(mask);
        // A fresh tree for each mask, because an existing output.json would keep the mode it
        // already has.
        TempTree tree;
        EXPECT_RUN(jsonRun(tree, {"-j"}, {.umask = mask}), summary(0, 0), {}, 0);
        EXPECT_EQ(statOf(tree.path("output.json")).st_mode & 07777, mode);
    }
}

TEST(JsonOutputFile, FailedOpenOrWriteIsReportedWithStatus1) {
    {
        SCOPED_TRACE("a directory named output.json");
        TempTree tree;
        tree.dir("output.json").file("output.json/keep", "k");
        // The directory is an ordinary entry to the walk, so it and `keep` are counted before the
        // open fails.
        EXPECT_RUN(jsonRun(tree, {"-j"}), summary(1, 1), {"open output.json: is a directory"}, 1);
        EXPECT_TRUE(S_ISDIR(statOf(tree.path("output.json")).st_mode));
        EXPECT_EQ(readFile(tree.path("output.json/keep")), "k");
    }
    {
        SCOPED_TRACE("output.json leads to a full device");
        TempTree tree;
        // `/dev/full` can be opened, but each write to it fails for lack of space, so this reaches
        // the write error rather than the open error.
        tree.dir("w").file("w/f").symlink("output.json", "/dev/full");
        EXPECT_RUN(jsonRun(tree, {"-j", "w"}), summary(0, 1),
                   {"write output.json: no space left on device"}, 1);
        EXPECT_TRUE(S_ISLNK(statOf(tree.path("output.json")).st_mode));
    }
}

TEST(JsonOutputFile, UnwritableLocationIsReportedAndLeftAsItWas) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    tree.dir("w").file("w/f");
    {
        SCOPED_TRACE("read-only working directory");
        tree.dir("ro", 0555);
        EXPECT_RUN(run({"-j", "../w"}, asNobody(tree.path("ro"))), summary(0, 1),
                   {"open output.json: permission denied"}, 1);
        EXPECT_FALSE(exists(tree.path("ro/output.json")));
    }
    {
        SCOPED_TRACE("existing document that may not be written");
        // The directory would allow a new file to take the old one's place. The run must still
        // fail, because the file's own mode forbids writing.
        tree.dir("rw", 0777).file("rw/output.json", "OLD", 0444);
        EXPECT_RUN(run({"-j", "../w"}, asNobody(tree.path("rw"))), summary(0, 1),
                   {"open output.json: permission denied"}, 1);
        EXPECT_EQ(readFile(tree.path("rw/output.json")), "OLD");
        EXPECT_EQ(statOf(tree.path("rw/output.json")).st_mode & 07777, 0444u);
    }
}

// ---------------------------------------------------------------------------
// Walk failures: reported, the status is 1, the document is still written

TEST(JsonWalkFailures, StartThatCannotBeOpenedGetsTheEmptyRoot) {
    TempTree tree;
    tree.file("a.txt").symlink("loop", "loop");
    // Three ways for the open to fail: a missing name, a file used as a directory, and a link to
    // itself. The operand is repeated as typed, slash included, in both the message and the root's
    // Name.
    const std::pair<std::string, std::string> cases[] = {
        {"nosuch/", "open nosuch/: no such file or directory"},
        {"a.txt/x", "open a.txt/x: not a directory"},
        {"loop", "open loop: too many levels of symbolic links"},
    };
    for (const auto& [operand, message] : cases) {
        SCOPED_TRACE(operand);
        EXPECT_DOCUMENT(jsonRun(tree, {"-j", operand}), tree.root(), jsonDocument({operand}),
                        summary(0, 0), {message}, 1);
    }
    // A start that opens but is not a directory is silent.
    EXPECT_DOCUMENT(jsonRun(tree, {"-j", "a.txt"}), tree.root(), jsonDocument({"a.txt"}),
                    summary(0, 0));
}

TEST(JsonWalkFailures, UnreadableEntriesAreRecordedEmptyAndReported) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    tree.dir("out", 0777);
    tree.dir("w").file("w/a");
    // The mode is changed last: with 0000 in place, a suite not run as root could no longer create
    // the entries inside.
    tree.dir("w/locked").file("w/locked/f").dir("w/locked/g").chmod("w/locked", 0000);
    tree.file("w/noread", "x", 0000);
    // Read but no search permission: its entries cannot be reached.
    tree.dir("w/nosearch").file("w/nosearch/n").chmod("w/nosearch", 0444);
    tree.file("w/z");
    // `noread` is listed and counted although it is reported. `nosearch/n` is left out, since its
    // name can be read but its status cannot. That makes two folders and three files, with the
    // error lines in the order of the walk.
    EXPECT_DOCUMENT(run({"-j", "../w"}, asNobody(tree.path("out"))), tree.path("out"),
                    jsonDocument({"../w", {"a", "noread", "z"}, {{"locked"}, {"nosearch"}}}),
                    summary(2, 3),
                    {"open ../w/locked: permission denied", "open ../w/noread: permission denied",
                     "stat ../w/nosearch/n: permission denied"},
                    1);
}

TEST(JsonWalkFailures, UnreadableStartGetsTheEmptyRoot) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    tree.dir("out", 0777);
    tree.dir("start").file("start/f").chmod("start", 0000);
    // `f` appears nowhere, and the start is not counted, so the summary is zero for both. The
    // document is still written to `out`, which the unprivileged user may write to.
    EXPECT_DOCUMENT(run({"-j", "../start"}, asNobody(tree.path("out"))), tree.path("out"),
                    jsonDocument({"../start"}), summary(0, 0), {"open ../start: permission denied"},
                    1);
}

}  // namespace
