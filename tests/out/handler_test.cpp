// The text tree (out/handler) and the walk under it, run in the test
// process on small real trees, with standard output in memory and the
// error lines in a memory file: the cases whose logic is easiest to get
// wrong.

#include "out/handler.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "base/error_logger.hpp"
#include "out/byte_sink.hpp"
#include "out/output.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"

namespace {

using e2e::B;
using e2e::L;
using e2e::P;
using e2e::T;

struct TreeRun {
    std::string out;
    std::string errors;  // bare messages, one a line
    Counter counter;
};

// Runs `tree` on `base` from working directory `cwd`, everything after `t`.
TreeRun runTree(const std::string& cwd, const std::string& base, Instant t = Instant{0, 0}) {
    TreeRun result;
    const int errors = ::memfd_create("errors", MFD_CLOEXEC);
    if (errors < 0) throw std::runtime_error("memfd_create");
    const Logger saved = ErrorLogger;
    ErrorLogger = Logger(errors, "", 0, false);
    char here[4096];
    if (!::getcwd(here, sizeof here) || ::chdir(cwd.c_str()) != 0)
        throw std::runtime_error("chdir");
    {
        StringSink sink;
        Output out(sink, false, ErrorLogger);
        tree("", result.counter, base, t, out);
        out.flush();
        result.out = sink.text;
    }
    if (::chdir(here) != 0) throw std::runtime_error("chdir back");
    ErrorLogger = saved;
    char buffer[4096];
    ssize_t n;
    ::lseek(errors, 0, SEEK_SET);
    while ((n = ::read(errors, buffer, sizeof buffer)) > 0)
        result.errors.append(buffer, static_cast<std::size_t>(n));
    ::close(errors);
    return result;
}

TEST(Handler, GreatestNameHiddenOrTooOldLeavesNoLastConnector) {
    e2e::TempTree tree;
    // "-a" is followed only by the hidden ".b": it keeps "├──", and so does
    // the directory's content prefix.
    tree.dir("h").file("h/-a").file("h/.b");
    // The greatest name is older than the cutoff.
    tree.dir("o").dir("o/a").file("o/a/x").file("o/z").mtime("o/z", 1000).mtime("o/a/x", 5000);
    tree.mtime("o/a", 5000).mtime("o", 5000).mtime("h/-a", 5000).mtime("h", 5000);

    const TreeRun hidden = runTree(tree.path("h"), ".");
    EXPECT_EQ(hidden.out, T + "-a\n");
    const TreeRun old = runTree(tree.path("o"), ".", Instant{2000, 0});
    EXPECT_EQ(old.out, T + "a\n" + P + L + "x\n");
    EXPECT_EQ(old.counter.directories, 1);
    EXPECT_EQ(old.counter.files, 1);
    EXPECT_EQ(old.errors, "");
}

TEST(Handler, LinkToAnAncestorIsShownCountedAndNotWalkedAgain) {
    e2e::TempTree tree;
    tree.dir("top")
        .dir("top/sub")
        .file("top/sub/f")
        .symlink("top/sub/up", "..")
        .symlink("top/self", ".");
    const TreeRun r = runTree(tree.root(), "top");
    EXPECT_EQ(r.out, T + "self\n" + L + "sub\n" + B + T + "f\n" + B + L + "up\n");
    EXPECT_EQ(r.errors,
              "open top/self: too many levels of symbolic links\n"
              "open top/sub/up: too many levels of symbolic links\n");
    EXPECT_EQ(r.counter.directories, 3);
    EXPECT_EQ(r.counter.files, 1);
}

TEST(Handler, StartWhoseCleaningDropsALinkIsResolvedFromTheStart) {
    // "via/.." names the parent of what "via" points to on the disk, but
    // the paths below it are written cleaned; their status is what those
    // cleaned paths name.
    e2e::TempTree tree;
    tree.dir("real").dir("real/inner").file("real/inner/deep");
    tree.dir("other").file("other/mine");
    tree.symlink("via", "real/inner");
    tree.file("here");
    const TreeRun r = runTree(tree.root(), "via/..");
    // The directory listed is real/ (the parent of real/inner); its entry
    // "inner" is looked up as "inner" from the working directory, where no
    // such entry exists.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.errors, "stat inner: no such file or directory\n");
    EXPECT_EQ(r.counter.directories + r.counter.files, 0);
}

}  // namespace
