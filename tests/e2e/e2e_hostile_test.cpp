// End-to-end tests of what hostile users and failing machines do to a run:
// operands that name nothing, full disks, signals during a write, pipes
// where a file is expected, a start swapped under the program, too little
// memory, and file systems that refuse what permission bits allow.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/cpu_mask.hpp"
#include "support/descriptors.hpp"
#include "support/file_content.hpp"
#include "support/json_expect.hpp"
#include "support/program_run.hpp"
#include "support/shell.hpp"
#include "support/system_error.hpp"
#include "support/temp_tree.hpp"
#include "support/text_expect.hpp"
#include "support/unprivileged.hpp"
#include "sys/platform.hpp"

namespace {

using namespace e2e;

// A previous document, to see whether a failed run left it alone.
const std::string previous = "{\n    \"Name\": \"previous\"\n}";

// A directory of `count` files with long names: its document is large.
void fillLarge(TempTree& tree, const std::string& dir, int count) {
    tree.dir(dir);
    const std::string stem(200, 'n');
    for (int i = 0; i < count; ++i) {
        const int fd = ::open(tree.path(dir + "/" + stem + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) systemError("create");
        ::close(fd);
    }
}

TEST(Hostile, EmptyOperandGivesTheErrorLineAndAnEmptyRoot) {
    const std::vector<std::vector<std::string>> cases = {
        {"-j", ""}, {"-j=1", ""}, {"--j", "", "x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        TempTree tree;
        tree.file("output.json", previous);
        EXPECT_RUN(run(args, {.cwd = tree.root()}), summary(0, 0),
                   {"open : no such file or directory"}, 1);
        EXPECT_EQ(readFile(tree.path("output.json")), jsonDocument({""}));
    }
    TempTree tree;
    EXPECT_RUN(run({"", "2000-01-01"}, {.cwd = tree.root()}), summary(0, 0),
               {"open : no such file or directory"}, 1);
}

// A small file system of its own, mounted for the test (root only).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& size) {
        std::string pattern = "/tmp/freshtree-small-XXXXXX";
        if (!::mkdtemp(pattern.data())) systemError("mkdtemp");
        path_ = pattern;
        const std::string options = "size=" + size + ",mode=0755";
        mounted_ = ::mount("freshtree-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    const std::string& whyNot() const { return why_; }

private:
    std::string path_;
    std::string why_;
    bool mounted_ = false;
};

TEST(Hostile, FullDiskLeavesThePreviousDocumentWhole) {
    if (!isRoot()) GTEST_SKIP() << "SKIPPED: mounting a small tmpfs needs root";
    SmallFileSystem small("256k");
    if (!small.whyNot().empty()) GTEST_SKIP() << "SKIPPED: " << small.whyNot();
    TempTree tree;
    fillLarge(tree, "big", 2000);  // a document of about 450 KiB
    {
        const int fd =
            ::open((small.path() + "/output.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, previous.data(), previous.size()),
                  static_cast<ssize_t>(previous.size()));
        ::close(fd);
    }
    EXPECT_RUN(run({"-j", tree.path("big")}, {.cwd = small.path()}), summary(0, 2000),
               {"write output.json: no space left on device"}, 1);
    EXPECT_EQ(readFile(small.path() + "/output.json"), previous);
    EXPECT_EQ(namesIn(small.path()), std::vector<std::string>{"output.json"});
}

TEST(Hostile, FullDiskDuringAnInPlaceCopyLeavesThePreviousDocumentWhole) {
    if (!isRoot()) GTEST_SKIP() << "SKIPPED: mounting a small tmpfs needs root";
    TempTree tree;
    fillLarge(tree, "big", 2000);  // a document of about 450 KiB
    struct Case {
        const char* what;
        const char* size;  // of the file system holding output.json
        bool linked;       // output.json has a second hard link
        bool asNobody;     // the directory is not writable, the file is
    };
    // Room for the new version beside the old one but not for a second
    // copy of it; and, with the new version waiting in /tmp, not even one.
    const Case cases[] = {{"a second hard link", "700k", true, false},
                          {"a directory closed to the user", "256k", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && !unprivilegedUnavailable().empty()) continue;
        SmallFileSystem small(c.size);
        if (!small.whyNot().empty()) GTEST_SKIP() << "SKIPPED: " << small.whyNot();
        const std::string output = small.path() + "/output.json";
        {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, previous.data(), previous.size()),
                      static_cast<ssize_t>(previous.size()));
            ASSERT_EQ(::fchmod(fd, 0666), 0);
            ::close(fd);
        }
        std::vector<std::string> names{"output.json"};
        if (c.linked) {
            ASSERT_EQ(::link(output.c_str(), (small.path() + "/other").c_str()), 0);
            names.insert(names.begin(), "other");
        }
        EXPECT_RUN(run({"-j", tree.path("big")}, {.cwd = small.path(), .asNobody = c.asNobody}),
                   summary(0, 2000), {"write output.json: no space left on device"}, 1);
        for (const std::string& name : names) {
            EXPECT_EQ(readFile(small.path() + "/" + name), previous) << name;
        }
        EXPECT_EQ(namesIn(small.path()), names);
    }
}

// Starts the program without waiting for it; returns its process ID.
// Standard error goes to the descriptor `errorFd`, else to `errors`
// (created), else to /dev/null; the CPUs are those the test runner's
// environment gives a run.
pid_t start(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& errors = {}, int errorFd = -1) {
    const std::optional<cpu_set_t> cpus = childCpus({});
    const pid_t pid = ::fork();
    if (pid < 0) systemError("fork");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        if (cpus && ::sched_setaffinity(0, sizeof *cpus, &*cpus) != 0) ::_exit(126);
        // No core file from SIGQUIT among the names a test looks at.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int null = ::open("/dev/null", O_RDWR);
        const int err = errorFd >= 0     ? errorFd
                        : errors.empty() ? null
                                         : ::open(errors.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        std::vector<std::string> text{programPath};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(programPath, argv.data());
        ::_exit(127);
    }
    return pid;
}

// A pipe whose buffer is full, for a run's standard error: the run's first
// error line waits in its write until the test reads the pipe, so that the
// test acts while the run is at that point, however fast the machine is.
std::pair<detail::Fd, detail::Fd> fullPipe() {
    auto ends = detail::makePipe();
    const int fd = ends.second.fd;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string fill(4096, '\0');
    while (::write(fd, fill.data(), fill.size()) > 0) {
    }
    ::fcntl(fd, F_SETFL, 0);
    return ends;
}

// Whether a thread of process `pid` waits in a write to its descriptor `fd`.
bool waitingToWrite(pid_t pid, int fd) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return false;
    bool waiting = false;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string text;
        try {
            text = readFile(tasks + "/" + e->d_name + "/syscall");
        } catch (const std::exception&) {
            continue;  // the thread ended since it was listed (a helper joined)
        }
        long number = -1;
        unsigned long first = 0;
        waiting = waiting || (std::sscanf(text.c_str(), "%ld 0x%lx", &number, &first) == 2 &&
                              number == SYS_write && first == static_cast<unsigned long>(fd));
    }
    ::closedir(d);
    return waiting;
}

// Waits until the run `pid` waits to write its first error line to the full
// pipe (fullPipe) on its standard error; false when it ends first, or when
// a minute passes, which only a hang takes.
bool waitForTheErrorLine(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!waitingToWrite(pid, STDERR_FILENO)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != 0) return false;
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(1000);
    }
    return true;
}

// Whether process `pid` holds the new version of output.json in `dir`:
// a hidden file there, or one open in the process, unnamed (O_TMPFILE) in
// `dir` or hidden anywhere (where it waits to be copied in).
bool writingNewVersion(pid_t pid, const std::string& dir) {
    for (const std::string& name : namesIn(dir)) {
        if (name.rfind(".output.json.", 0) == 0) return true;
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());  // gone once the process has ended
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n <= 0) continue;
        const std::string link(target, static_cast<std::size_t>(n));
        found = found || (link.rfind(dir + "/#", 0) == 0 && link.ends_with(" (deleted)")) ||
                link.find("/.output.json.") != std::string::npos;
    }
    ::closedir(d);
    return found;
}

TEST(Hostile, TerminationDuringTheWriteLeavesThePreviousDocument) {
    TempTree tree;
    fillLarge(tree, "big", 60000);  // a document of about 14 MiB
    // Last in the walk, an error line: the signal arrives while the run
    // waits to write it, with nearly all of the new document written.
    tree.dir("big/~loop").symlink("big/~loop/up", "..");
    tree.dir("work").file("work/output.json", previous);
    const std::string work = tree.path("work");
    // SIGKILL cannot be caught: nothing is left because the new version
    // has no name while it is written.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
        // Without unnamed files (the posix backend) SIGKILL leaves the hidden one.
        if (signal == SIGKILL && std::string_view(platformName) != "linux") continue;
        SCOPED_TRACE(signal);
        auto [errorsRead, errorsWrite] = fullPipe();
        const pid_t pid = start({"-j", "../big"}, work, {}, errorsWrite.fd);
        errorsWrite.reset();
        const bool waiting = waitForTheErrorLine(pid);
        EXPECT_TRUE(waiting) << "the run never came to its error line";
        EXPECT_TRUE(writingNewVersion(pid, work));
        ::kill(pid, waiting ? signal : SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(readFile(work + "/output.json"), previous);
        EXPECT_EQ(namesIn(work), std::vector<std::string>{"output.json"});
    }
}

TEST(Hostile, LinkSwappedDuringTheRunReplacesNothing) {
    TempTree tree;
    fillLarge(tree, "big", 20000);                        // a document of about 4.5 MiB
    tree.dir("big/~loop").symlink("big/~loop/up", "..");  // an error line, last in the walk
    tree.dir("victim").dir("work");
    const std::string victim = tree.path("victim/secret");
    const std::string output = tree.path("work/output.json");
    struct Case {
        const char* what;
        bool replacedByFile;  // else removed
        const char* error;
    };
    const Case cases[] = {
        {"swapped for another user's own file", true, "replace output.json: stale file handle"},
        {"removed", false, "replace output.json: no such file or directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(victim.c_str());
        ::unlink(output.c_str());
        tree.file("victim/secret", "SECRET", 0600).symlink("work/output.json", victim);
        // The swap comes while the run waits to write the walk's error line.
        auto [errorsRead, errorsWrite] = fullPipe();
        const pid_t pid = start({"-j", "../big"}, tree.path("work"), {}, errorsWrite.fd);
        errorsWrite.reset();
        const bool waiting = waitForTheErrorLine(pid);
        EXPECT_TRUE(waiting) << "the run never came to its error line";
        ::unlink(output.c_str());
        if (c.replacedByFile) tree.file("work/output.json", "MINE");
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(errorsRead.fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(text.find(std::string(c.error) + "\n"), std::string::npos) << text;
        // Compared without printing: a replaced file holds the whole document.
        EXPECT_TRUE(readFile(victim) == "SECRET") << "the file behind the link was replaced";
        EXPECT_EQ(statOf(victim).st_mode & 07777, 0600u);
        EXPECT_EQ(namesIn(tree.path("victim")), std::vector<std::string>{"secret"});
        if (c.replacedByFile) {
            EXPECT_TRUE(readFile(output) == "MINE") << "the swapped-in file was replaced";
            EXPECT_EQ(namesIn(tree.path("work")), std::vector<std::string>{"output.json"});
        } else {
            EXPECT_TRUE(namesIn(tree.path("work")).empty());
        }
    }
}

// Root runs in a sticky, world-writable directory where another user flips
// output.json between nothing and a link into a directory only root may
// write. With fs.protected_symlinks=1 the kernel refuses root that link, and
// every create the program makes must meet the same refusal: nothing may
// appear behind the link, whichever state each step of a run sees.
TEST(Hostile, LinkFlippedInWhereThereWasNoFileCreatesNothingBehindIt) {
    if (!isRoot()) {
        GTEST_SKIP() << "SKIPPED: fs.protected_symlinks refuses another user's link only to a "
                        "follower that is not its owner, such as root";
    }
    int protectedSymlinks = 0;
    std::ifstream("/proc/sys/fs/protected_symlinks") >> protectedSymlinks;
    if (protectedSymlinks != 1) {
        GTEST_SKIP() << "SKIPPED: fs.protected_symlinks is " << protectedSymlinks
                     << ", not 1 (the protections stage of .ci/run sets it)";
    }
    TempTree tree;
    tree.dir("rootonly", 0700).dir("sticky", 01777).dir("walked");
    const std::string planted = tree.path("rootonly/planted");
    const std::string output = tree.path("sticky/output.json");
    const pid_t flipper = ::fork();
    if (flipper < 0) systemError("fork");
    if (flipper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(1);
        }
        for (;;) {
            ::symlink(planted.c_str(), output.c_str());
            ::unlink(output.c_str());
        }
    }
    // Ended however the test ends.
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    constexpr int runs = 1000;
    int created = 0;
    {
        const Ended ended{flipper};
        for (int i = 0; i < runs; ++i) {
            const RunResult r = run({"-j", tree.path("walked")}, {.cwd = tree.path("sticky")});
            if (exists(planted)) {
                ++created;
                ::unlink(planted.c_str());
            }
            // Root's own document, made in the directory: removed, so that the
            // next run starts with none (the flipper cannot remove it).
            struct stat st {};
            if (::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(output.c_str());
            EXPECT_EQ(r.out, summary(0, 0));
            const bool refused =
                r.exitCode == 1 && (r.err.ends_with(" output.json: permission denied\n") ||
                                    r.err.ends_with(" output.json: file exists\n"));
            EXPECT_TRUE((r.exitCode == 0 && r.err.empty()) || refused)
                << r.exitCode << " " << r.err;
            if (r.exitCode == 1) {
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            }
        }
        // Still flipping at the end: the runs met it.
        EXPECT_EQ(::waitpid(flipper, nullptr, WNOHANG), 0) << "the flipper ended early";
    }
    EXPECT_EQ(created, 0) << "runs of " << runs << " that created the file behind the link";
    EXPECT_TRUE(namesIn(tree.path("rootonly")).empty());
    for (const std::string& name : namesIn(tree.path("sticky"))) {
        EXPECT_EQ(name, "output.json");
    }
}

TEST(Hostile, OutputJsonThatIsAPipeNeverBlocks) {
    TempTree tree;
    tree.dir("w").file("w/f");
    // No reader: refused at once.
    tree.dir("a").fifo("a/output.json");
    EXPECT_RUN(run({"-j", "../w"}, {.cwd = tree.path("a")}), summary(0, 1),
               {"open output.json: device not configured"}, 1);
    // A link to such a pipe: the same.
    tree.dir("b").symlink("b/output.json", "../a/output.json");
    EXPECT_RUN(run({"-j", "../w"}, {.cwd = tree.path("b")}), summary(0, 1),
               {"open output.json: device not configured"}, 1);

    // With a reader, the reader receives the whole document. The reader is
    // there before the run starts (an open that waits for no writer), and
    // the document fits in the pipe, so nothing waits on anything's timing.
    const int reader =
        ::open(tree.path("a/output.json").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_RUN(run({"-j", "../w"}, {.cwd = tree.path("a")}), summary(0, 1), {}, 0);
    std::string received;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    ::close(reader);
    EXPECT_EQ(received, jsonDocument({"../w", {"f"}}));
}

TEST(Hostile, StartSwappedForAPipeNeverBlocks) {
    TempTree tree;
    tree.dir("d").file("d/f").fifo("p");
    const std::string d = tree.path("d");
    const std::string p = tree.path("p");
    // Swaps the two names for as long as it lives.
    struct Swapper {
        std::atomic<bool> stop{false};
        std::thread thread;
        Swapper(const std::string& a, const std::string& b)
            : thread([this, a, b] {
                  while (!stop) {
                      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                                2 /* RENAME_EXCHANGE */);
                  }
              }) {}
        ~Swapper() {
            stop = true;
            thread.join();
        }
    };
    auto swapper = std::make_unique<Swapper>(d, p);
    int pipeRuns = 0;
    for (int i = 0; i < 300; ++i) {
        const bool json = i % 2 == 1;
        const RunResult r = json ? run({"-j", "d"}, {.cwd = tree.root()})
                                 : run({"d", "2000-01-01"}, {.cwd = tree.root()});
        ASSERT_FALSE(r.timedOut) << "run " << i << " blocked";
        ASSERT_EQ(r.signal, 0);
        // What was opened was either the directory or the pipe, never waited on.
        ASSERT_TRUE(r.out == (json ? summary(0, 1) : T.substr(0, 0) + L + "f\n" + summary(0, 1)) ||
                    r.out == summary(0, 0))
            << r.out;
        if (r.out == summary(0, 0)) ++pipeRuns;
    }
    swapper.reset();
    std::printf("runs that met the pipe: %d of 300\n", pipeRuns);
}

TEST(Hostile, MemoryExhaustionIsAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "SKIPPED: a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    TempTree tree;
    fillLarge(tree, "big", 20000);
    tree.dir("work").file("work/output.json", previous);
    const std::string quotedProgram = shellQuote(programPath);
    int exhausted = 0;
    // From too little to start at all up to enough for the whole run; finely
    // where the program starts with barely enough to reach main.
    for (long kib = 4000; kib <= 96 * 1024; kib += kib < 10000 ? 250 : 4096) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::to_string(kib) + " KiB, " + (json ? "-j" : "text"));
            const std::string args = json ? " -j ../big" : " ../big 2000-01-01";
            const CommandResult r = shell("cd " + shellQuote(tree.path("work")) +
                                          " && (ulimit -v " + std::to_string(kib) + "; exec " +
                                          quotedProgram + args + ") 2>&1; echo \"status $?\"");
            const std::string& out = r.out;
            ASSERT_EQ(out.find("terminate called"), std::string::npos) << out;
            const bool complete = out.find(summary(0, 20000) + "status 0") != std::string::npos;
            const bool ranOut =
                out.find(": cannot allocate memory\nstatus 1") != std::string::npos &&
                out.find(" directories, ") == std::string::npos;
            // Too little memory to load the program at all is the loader's
            // failure, not a run.
            const bool noStart = out.find("status 127") != std::string::npos ||
                                 out.find("error while loading") != std::string::npos;
            ASSERT_TRUE(complete || ranOut || noStart) << out;
            if (ranOut) ++exhausted;
            const std::string document = readFile(tree.path("work/output.json"));
            EXPECT_TRUE(document == previous || document.size() > 20000u * 200) << document.size();
            EXPECT_EQ(namesIn(tree.path("work")), std::vector<std::string>{"output.json"});
        }
    }
    EXPECT_GT(exhausted, 0) << "no limit made the run run out of memory";
}

TEST(Hostile, FileThatRefusesARootOpenIsReported) {
    if (!isRoot())
        GTEST_SKIP() << "SKIPPED: the case is root's (as another user the bits already refuse)";
    if (!haveLookOnlyDescriptors()) {
        GTEST_SKIP() << "SKIPPED: the " << platformName
                     << " backend opens nothing to check, and the access check lets root read";
    }
    // A write-only attribute: sysfs refuses a read open even to root.
    std::string attribute;
    for (const char* candidate : {"/sys/bus/nd/uevent", "/sys/bus/cpu/uevent",
                                  "/sys/bus/pci/uevent", "/sys/kernel/uevent_helper"}) {
        struct stat st;
        if (::stat(candidate, &st) == 0 && (st.st_mode & 0444) == 0) {
            attribute = candidate;
            break;
        }
    }
    if (attribute.empty()) GTEST_SKIP() << "SKIPPED: no write-only sysfs attribute here";
    TempTree tree;
    tree.dir("d").symlink("d/uevent", attribute);
    EXPECT_RUN(run({"d", "2000-01-01"}, {.cwd = tree.root()}), L + "uevent\n" + summary(0, 1),
               {"open d/uevent: permission denied"}, 1);
}

}  // namespace

namespace {

// Opening the start as a directory must not ask for more than an open by
// its path does: a readable start that may not be searched is still listed.
TEST(Hostile, ReadableStartThatMayNotBeSearchedIsListed) {
    E2E_REQUIRE_UNPRIVILEGED();
    TempTree tree;
    tree.dir("d").file("d/f").chmod("d", 0444);
    RunOptions options;
    options.cwd = tree.root();
    options.asNobody = true;
    EXPECT_RUN(run({"d", "2000-01-01"}, options), summary(0, 0), {"stat d/f: permission denied"},
               1);
}

}  // namespace

namespace {

// The new document is made beside output.json while the walk lists that
// same directory: the walk never shows or counts it, and nothing is left.
TEST(Hostile, DocumentBeingWrittenIsNeverListed) {
    TempTree tree;
    tree.file("a").file("output.json", previous);
    EXPECT_RUN(run({"-j"}, {.cwd = tree.root()}), summary(0, 2), {}, 0);
    EXPECT_EQ(readFile(tree.path("output.json")), jsonDocument({".", {"a", "output.json"}}));
    EXPECT_EQ(namesIn(tree.root()), (std::vector<std::string>{"a", "output.json"}));
}

}  // namespace

namespace {

// A device is written in place; the new document waits outside its
// directory and is gone afterwards.
TEST(Hostile, OutputJsonThatIsADeviceIsWrittenInPlace) {
    TempTree tree;
    tree.dir("w").file("w/f").dir("work").symlink("work/output.json", "/dev/null");
    EXPECT_RUN(run({"-j", "../w"}, {.cwd = tree.path("work")}), summary(0, 1), {}, 0);
    for (const std::string& name : namesIn("/dev")) {
        EXPECT_NE(name.rfind(".output.json.", 0), 0u) << "left in /dev: " << name;
    }
    EXPECT_EQ(namesIn(tree.path("work")), std::vector<std::string>{"output.json"});
}

}  // namespace
