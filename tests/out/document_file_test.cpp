// The document file in the test process: what is replaced when the name
// is swapped between the start and the end of a run, how open the new
// version is while it is written, and what a signal leaves. The "other
// user" is the test itself, acting at exactly the point that matters.

#include "out/document_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error_logger.hpp"
#include "out/signal_cleanup.hpp"
#include "support/file_content.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"
#include "support/unprivileged.hpp"
#include "sys/platform.hpp"

namespace {

using e2e::exists;
using e2e::namesIn;
using e2e::readFile;
using e2e::statOf;
using e2e::TempTree;

// Differs from every content the tests put in place beforehand (OLD, SECRET, MINE, THEIRS, OTHER),
// so reading a file back tells which version is there.
const std::string document = "{\n    \"Name\": \"new\"\n}";

// A logger into a memory file; lines() gives the bare messages.
class CapturedLogger {
public:
    CapturedLogger() : fd_(::memfd_create("errors", MFD_CLOEXEC)), logger_(fd_, "", 0, false) {
        if (fd_ < 0) e2e::systemError("memfd_create");
    }
    ~CapturedLogger() { ::close(fd_); }
    Logger& logger() { return logger_; }
    std::string text() const {
        std::string text;
        char buffer[4096];
        ssize_t n;
        // pread takes its own offset and leaves the descriptor's position alone, so reading the
        // messages does not disturb where the logger writes next. The loop ends at the end of the
        // file or at an error.
        for (off_t at = 0; (n = ::pread(fd_, buffer, sizeof buffer, at)) > 0; at += n) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    // Declared before logger_, since members are initialised in this order and the logger is built
    // from the descriptor.
    int fd_;
    Logger logger_;
};

// The new versions this process holds open: hidden document files, named
// or unnamed (O_TMPFILE shows as "DIR/#INODE (deleted)"), as their paths.
std::vector<std::string> newVersionsHeld() {
    std::vector<std::string> held;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) e2e::systemError("opendir /proc/self/fd");
    while (const dirent* e = ::readdir(d)) {
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        // "." and ".." are not links, so readlinkat fails for them and they are skipped. The
        // target has no terminating zero, which is why its length is taken from n.
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        // " (deleted)" alone would not do: the memory file of CapturedLogger shows as
        // "/memfd:errors (deleted)". Only the "/#" of an unnamed file tells the two apart.
        if (link.find("/.output.json.") != std::string::npos ||
            (link.find("/#") != std::string::npos && link.ends_with(" (deleted)"))) {
            held.push_back(std::string("/proc/self/fd/") + e->d_name);
        }
    }
    ::closedir(d);
    return held;
}

// Makes `path` a regular file holding `content` with `mode`, in place of
// whatever is there.
void replaceWithFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // Goes through a second file and a rename so that the name gets a new inode. Writing to the
    // path itself would follow a link, and change the victim instead of swapping the link.
    const std::string made = path + ".made";
    {
        // The block closes the stream, so the content is on the file before it takes the name.
        std::ofstream out(made, std::ios::binary);
        out << content;
    }
    // The mode is set explicitly because the one the stream creates the file with depends on the
    // umask.
    if (::chmod(made.c_str(), mode) != 0) e2e::systemError("chmod " + made);
    if (::rename(made.c_str(), path.c_str()) != 0) e2e::systemError("rename " + made);
}

// A file of the "victim" (0600) that output.json in "work" links to.
struct LinkedVictim {
    TempTree tree;
    std::string victim;
    std::string name;
    LinkedVictim() {
        // The link target is relative to "work", the directory that holds the link, so
        // "../victim/secret" leads to the file made here.
        tree.dir("victim").file("victim/secret", "SECRET", 0600);
        tree.dir("work", 0777).symlink("work/output.json", "../victim/secret");
        victim = tree.path("victim/secret");
        name = tree.path("work/output.json");
    }
};

// The file behind the name is settled when the DocumentFile is made, and the name is changed
// between the write and the commit. Commit must then notice that the name leads to another file,
// or to none, and leave both the old target and the newcomer as they are.
TEST(DocumentFile, NameThatNoLongerLeadsToTheOpenedFileReplacesNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& name)> change;
        std::string error;  // after "replace NAME: "
    };
    const Case cases[] = {
        {"the link swapped for another file",
         [](const std::string& name) { replaceWithFile(name, "MINE"); }, "stale file handle"},
        {"the link removed", [](const std::string& name) { ::unlink(name.c_str()); },
         "no such file or directory"},
        {"the link pointed elsewhere",
         [](const std::string& name) {
             ::unlink(name.c_str());
             if (::symlink("other", name.c_str()) != 0) e2e::systemError("symlink");
             // Makes "other" beside the link, so that the new link leads to an existing file.
             // Without it the name would lead nowhere, as in the case before.
             replaceWithFile(name.substr(0, name.rfind('/')) + "/other", "OTHER");
         },
         "stale file handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedVictim setup;
        // Taken before the run because a replacement by rename would show as another inode, even
        // with the same content and mode.
        const struct stat before = statOf(setup.victim);
        CapturedLogger errors;
        std::string after;
        {
            // The scope ends the DocumentFile before the directories are looked at, so that what
            // its destructor leaves behind is checked too.
            DocumentFile file(setup.name);
            file.write(document);
            c.change(setup.name);
            EXPECT_FALSE(file.commit(errors.logger()));
            // Still inside the scope: a refused commit has to let go of the new version itself,
            // without waiting for the destructor.
            EXPECT_TRUE(newVersionsHeld().empty());
        }
        // The whole log is compared, so a second message would fail the test as well.
        EXPECT_EQ(errors.text(), "replace " + setup.name + ": " + c.error + "\n");
        EXPECT_EQ(readFile(setup.victim), "SECRET");
        const struct stat victim = statOf(setup.victim);
        EXPECT_EQ(victim.st_ino, before.st_ino);
        EXPECT_EQ(victim.st_mode & 07777, 0600u);
        EXPECT_EQ(victim.st_uid, before.st_uid);
        // After "the link removed" there is no file to read under the name.
        if (exists(setup.name)) {
            EXPECT_NE(readFile(setup.name), document);
        }
        EXPECT_EQ(namesIn(setup.tree.path("victim")), std::vector<std::string>{"secret"});
        for (const std::string& name : namesIn(setup.tree.path("work"))) {
            // rfind with position 0 matches only at the start, so this says that no entry begins
            // with the prefix of a new version.
            EXPECT_NE(name.rfind(".output.json.", 0), 0u) << name;
        }
    }
}

TEST(DocumentFile, RegularFileReplacedByAnotherDuringTheRunIsKept) {
    TempTree tree;
    tree.file("output.json", "OLD", 0600);
    const std::string name = tree.path("output.json");
    CapturedLogger errors;
    {
        DocumentFile file(name);
        file.write(document);
        // The rename gives the name a new inode, so it no longer leads to the file found at the
        // start, though both are regular files.
        replaceWithFile(name, "THEIRS", 0644);
        EXPECT_FALSE(file.commit(errors.logger()));
    }
    EXPECT_EQ(errors.text(), "replace " + name + ": stale file handle\n");
    EXPECT_EQ(readFile(name), "THEIRS");
    EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"output.json"});
}

// With no file at the start there is nothing to compare the name with later. Its mere existence at
// the commit is the reason to refuse, hence "file exists" and not "stale file handle".
TEST(DocumentFile, FileThatAppearsWhereThereWasNoneIsNotReplaced) {
    TempTree tree;
    const std::string name = tree.path("output.json");
    CapturedLogger errors;
    {
        DocumentFile file(name);
        file.write(document);
        replaceWithFile(name, "THEIRS", 0600);
        EXPECT_FALSE(file.commit(errors.logger()));
    }
    EXPECT_EQ(errors.text(), "replace " + name + ": file exists\n");
    EXPECT_EQ(readFile(name), "THEIRS");
    EXPECT_EQ(statOf(name).st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"output.json"});
}

// The target is refused at the start, but the logger is first handed over at the commit. The
// failure therefore has to be kept until then, while write() in between accepts the document and
// makes nothing.
TEST(DocumentFile, TargetThatCannotBeOpenedGetsNothingWrittenAnywhere) {
    struct Case {
        const char* what;
        std::function<void(TempTree&)> make;  // makes elsewhere/target
        std::string error;
    };
    // A plain open of a pipe for writing waits for a reader and would hang the test. The error
    // expected here is the one a non-blocking open gives when there is none.
    const Case cases[] = {
        {"a directory", [](TempTree& t) { t.dir("elsewhere/target"); }, "is a directory"},
        {"a pipe with no reader", [](TempTree& t) { t.fifo("elsewhere/target"); },
         "device not configured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.dir("elsewhere").dir("work").symlink("work/output.json", "../elsewhere/target");
        c.make(tree);
        const std::string name = tree.path("work/output.json");
        CapturedLogger errors;
        {
            DocumentFile file(name);
            file.write(document);
            // Nothing was made for the document, there or anywhere else.
            EXPECT_TRUE(newVersionsHeld().empty());
            EXPECT_EQ(namesIn(tree.path("elsewhere")), std::vector<std::string>{"target"});
            EXPECT_FALSE(file.commit(errors.logger()));
        }
        EXPECT_EQ(errors.text(), "open " + name + ": " + c.error + "\n");
        EXPECT_EQ(namesIn(tree.path("elsewhere")), std::vector<std::string>{"target"});
        EXPECT_EQ(namesIn(tree.path("work")), std::vector<std::string>{"output.json"});
    }
}

TEST(DocumentFile, NewVersionIsNeverMoreOpenThanTheOldOne) {
    struct Case {
        const char* what;
        int oldMode;     // -1: no old file
        mode_t mask;     // umask while the file is made
        mode_t allowed;  // the most open the new version may be while written
        mode_t final;
    };
    const Case cases[] = {
        {"an old 0600 file", 0600, 022, 0600, 0600},
        {"an old 0640 file", 0640, 022, 0640, 0640},
        {"an old 0400 file", 0400, 0, 0600, 0400},  // root may write it; others cannot open it
        {"no old file", -1, 022, 0600, 0644},
        {"no old file, umask 077", -1, 077, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.oldMode == 0400 && !e2e::isRoot()) continue;
        TempTree tree;
        if (c.oldMode >= 0) tree.file("output.json", "OLD", static_cast<mode_t>(c.oldMode));
        const std::string name = tree.path("output.json");
        CapturedLogger errors;
        // Set after the old file is made, so that it bears on the new version alone, and kept in
        // force through the commit, where the final mode is decided.
        const mode_t savedMask = ::umask(c.mask);
        {
            DocumentFile file(name);
            // The mode is looked at after each write, not just the first, and a single held file
            // each time shows that all three writes go to the same new version.
            for (int i = 0; i < 3; ++i) {
                file.write(document);
                const std::vector<std::string> held = newVersionsHeld();
                ASSERT_EQ(held.size(), 1u);
                struct stat st {};
                // The path under /proc/self/fd leads to the open file itself, so stat works even
                // when the file has no name in any directory.
                ASSERT_EQ(::stat(held[0].c_str(), &st), 0);
                // Keeps only the bits beyond the allowed ones: a new version at 0644 where 0600 is
                // allowed leaves 044, which is not 0.
                EXPECT_EQ(st.st_mode & 07777 & ~c.allowed, 0u) << std::oct << st.st_mode;
                // Unnamed where the system has such files (the Linux backend).
                for (const std::string& entry : namesIn(tree.root())) {
                    if (std::string_view(platformName) != "linux") break;
                    EXPECT_NE(entry.rfind(".output.json.", 0), 0u) << entry;
                }
            }
            EXPECT_TRUE(file.commit(errors.logger()));
        }
        ::umask(savedMask);
        EXPECT_EQ(errors.text(), "");
        EXPECT_EQ(readFile(name), document + document + document);
        // The final mode is that of the old file where there was one, even if the new version was
        // more open to its owner while written (0600, then 0400). Without an old file the umask
        // decides: 0644 less 022 stays 0644, less 077 is 0600.
        EXPECT_EQ(statOf(name).st_mode & 07777, c.final);
        EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"output.json"});
    }
}

TEST(DocumentFile, LinkToNothingIsFollowedOnlyByTheKernelsOpenAtTheEnd) {
    // The link of the one who runs it: the kernel makes its target at the
    // end, 0644 less the umask, and nothing appears behind it before.
    {
        TempTree tree;
        tree.dir("there").dir("work").symlink("work/output.json", "../there/made.json");
        const std::string name = tree.path("work/output.json");
        CapturedLogger errors;
        {
            DocumentFile file(name);
            file.write(document);
            EXPECT_TRUE(namesIn(tree.path("there")).empty());
            EXPECT_TRUE(file.commit(errors.logger()));
        }
        EXPECT_EQ(errors.text(), "");
        EXPECT_EQ(readFile(tree.path("there/made.json")), document);
        // With a umask of 027, for example, this expects 0640.
        EXPECT_EQ(statOf(tree.path("there/made.json")).st_mode & 07777,
                  0644u & ~static_cast<unsigned>(fileCreationMask()));
        EXPECT_EQ(namesIn(tree.path("work")), std::vector<std::string>{"output.json"});
        EXPECT_EQ(namesIn(tree.path("there")), std::vector<std::string>{"made.json"});
    }
    // Given to another user in a sticky directory during the run: the
    // kernel's rule for that user's link decides at the end.
    if (!e2e::isRoot()) return;
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    // Stays 0 when the setting cannot be read, so a system without it is treated as one that
    // follows such links.
    int protectedSymlinks = 0;
    setting >> protectedSymlinks;
    TempTree tree;
    tree.dir("victim", 0700).dir("sticky", 01777);
    tree.symlink("sticky/output.json", tree.path("victim/made"));
    const std::string name = tree.path("sticky/output.json");
    CapturedLogger errors;
    {
        DocumentFile file(name);
        file.write(document);
        // lchown changes the link and not what it leads to. The link was root's own when the
        // DocumentFile was made, so only an open at the commit can meet the new owner.
        ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
        // In a sticky directory that all may write to, the protection lets a link be followed only
        // by its owner or when the directory's owner also owns the link. Here root follows, root
        // owns the directory and 65534 owns the link, so the open is refused.
        EXPECT_EQ(file.commit(errors.logger()), protectedSymlinks == 0);
    }
    if (protectedSymlinks != 0) {
        EXPECT_EQ(errors.text(), "open " + name + ": permission denied\n");
        EXPECT_TRUE(namesIn(tree.path("victim")).empty());
    } else {
        EXPECT_EQ(readFile(tree.path("victim/made")), document);
    }
    EXPECT_EQ(namesIn(tree.path("sticky")), std::vector<std::string>{"output.json"});
}

// Runs `body` in a child process and returns its wait status.
int inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) e2e::systemError("fork");
    // The child must not return into the test: _exit skips the destructors of the copied objects,
    // among them the TempTree, which the parent still needs.
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) e2e::systemError("waitpid");
    return status;
}

TEST(DocumentFile, SignalDuringTheWriteLeavesThePreviousDocumentAndNothingElse) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        TempTree tree;
        tree.file("output.json", "OLD");
        const std::string name = tree.path("output.json");
        const int status = inChild([&] {
            // No core file for SIGQUIT.
            const struct rlimit none { 0, 0 };
            ::setrlimit(RLIMIT_CORE, &none);
            // The signal arrives with the document written but not committed. A child killed by it
            // runs neither commit nor the destructor, so the cleanup cannot rely on them.
            DocumentFile file(name);
            file.write(document);
            ::raise(signal);
        });
        // The child has to die of the signal itself. Had it survived the raise, it would have
        // reached _exit(0) and WIFSIGNALED would be false.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(readFile(name), "OLD");
        EXPECT_EQ(namesIn(tree.root()), std::vector<std::string>{"output.json"});
    }
}

TEST(DocumentFile, OtherUsersLinkInAStickyDirectoryGetsNoRootFileReplaced) {
    if (!e2e::isRoot()) {
        GTEST_SKIP() << "SKIPPED: only root can give a link to another user and hold a file "
                        "that user cannot read";
    }
    // As protected_symlinks says: 1 refuses to follow the link at all; 0
    // follows it, and the swap that follows replaces nothing.
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    int protectedSymlinks = 0;
    setting >> protectedSymlinks;
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "the link then swapped for the user's own file" : "no swap");
        TempTree tree;
        tree.dir("victim", 0700).file("victim/secret", "SECRET", 0600);
        tree.dir("sticky", 01777).symlink("sticky/output.json", tree.path("victim/secret"));
        tree.chown("sticky/output.json", 65534, 65534);
        const std::string name = tree.path("sticky/output.json");
        CapturedLogger errors;
        {
            DocumentFile file(name);
            file.write(document);
            // A link the kernel refuses to follow is already refused when the DocumentFile is
            // made, so the write has no new version to go to.
            if (protectedSymlinks != 0) {
                EXPECT_TRUE(newVersionsHeld().empty());
            }
            if (swapped) {
                replaceWithFile(name, "MINE");
                // The file put in place belongs to the same user as the link did, as if that user
                // had made the swap.
                ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
            }
            const bool stored = file.commit(errors.logger());
            // Of the four combinations only one stores the document: protection off and no swap.
            EXPECT_EQ(stored, protectedSymlinks == 0 && !swapped);
        }
        // The same message is expected with and without the swap: the refusal from the start
        // stands, even if the name leads to a plain file by the time of the commit.
        if (protectedSymlinks != 0) {
            EXPECT_EQ(errors.text(), "open " + name + ": permission denied\n");
            EXPECT_EQ(readFile(tree.path("victim/secret")), "SECRET");
        } else if (swapped) {
            EXPECT_EQ(errors.text(), "replace " + name + ": stale file handle\n");
            EXPECT_EQ(readFile(tree.path("victim/secret")), "SECRET");
            EXPECT_EQ(readFile(name), "MINE");
        } else {
            // The kernel let root follow the link: the file is root's to write.
            EXPECT_EQ(errors.text(), "");
            EXPECT_EQ(statOf(tree.path("victim/secret")).st_uid, 0u);
        }
        // Holds in every combination, also where the document was stored: a replaced secret keeps
        // its 0600 and does not become readable to others.
        EXPECT_EQ(statOf(tree.path("victim/secret")).st_mode & 07777, 0600u);
        EXPECT_EQ(namesIn(tree.path("victim")), std::vector<std::string>{"secret"});
    }
}

}  // namespace
