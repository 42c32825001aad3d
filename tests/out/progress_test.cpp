// The status line on a terminal: drawn only after a second and at most five
// times a second, erased around error lines and before the summary, cut to
// the terminal's width, and terminal-safe. The unit tests run it on a
// pseudo-terminal with a clock of their own, and type Ctrl-Z and Ctrl-C on
// one as a user does; the end-to-end tests run the program, on a clock of
// the test's, with standard error on one and check that the screen it
// leaves is exactly the one a run without the line leaves.

#include "out/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/descriptors.hpp"
#include "support/error_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_tree.hpp"
#include "support/terminal_screen.hpp"

namespace {

using e2e::detail::Fd;

// What a screen shows after `bytes`: carriage return, erase to the end of
// the line and line feed interpreted, other escapes kept as text.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        std::string& line = lines.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes.compare(at, 3, "\x1b[K") == 0) {
            line.resize(std::min(line.size(), column));
            at += 2;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size()) text += '\n';
    }
    return text;
}

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [master, slave] = e2e::detail::makeTerminal();
        master_ = std::move(master);
        slave_ = std::move(slave);
        ASSERT_EQ(::fcntl(master_.fd, F_SETFL, O_NONBLOCK), 0);
    }
    void columns(unsigned short width) {
        struct winsize size {};
        size.ws_col = width;
        size.ws_row = 24;
        ASSERT_EQ(::ioctl(slave_.fd, TIOCSWINSZ, &size), 0);
    }
    // The bytes written to the terminal since the last call.
    std::string written() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master_.fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }
    Progress::Clock clock() {
        return [this] { return now_; };
    }

    Fd master_, slave_;
    std::int64_t now_ = 5000;
};

TEST_F(ProgressTest, DrawsAfterASecondAtMostFiveTimesASecond) {
    Logger logger(slave_.fd, "ERROR: ", 0, true);
    Progress progress(slave_.fd, logger, clock());
    progress.step(true, "a");
    now_ += 999;
    progress.step(false, "a/b");
    EXPECT_EQ(written(), "") << "nothing in the first second";
    now_ += 1;
    progress.step(false, "a/c");
    EXPECT_EQ(written(), "\r1 directories, 2 files, 1 s: a/c\x1b[K");
    now_ += 199;
    progress.step(false, "a/d");
    EXPECT_EQ(written(), "");
    now_ += 1801;
    progress.step(true, "e");
    EXPECT_EQ(written(), "\r2 directories, 3 files, 3 s: e\x1b[K");
    progress.finish();
    EXPECT_EQ(written(), "\r\x1b[K");
    now_ += 10000;
    progress.step(false, "e/f");
    EXPECT_EQ(written(), "") << "nothing after finish";
}

TEST_F(ProgressTest, ErrorLinesNeverMixWithTheLine) {
    Logger logger(slave_.fd, "ERROR: ", 0, true);
    {
        Progress progress(slave_.fd, logger, clock());
        logger.line({"before any draw"});
        EXPECT_EQ(written(), "ERROR: before any draw\n") << "nothing to erase yet";
        now_ += 1000;
        progress.step(false, "x");
        logger.line({"open x: permission denied"});
        EXPECT_EQ(written(),
                  "\r0 directories, 1 files, 1 s: x\x1b[K\r\x1b[K"
                  "ERROR: open x: permission denied\n"
                  "\r0 directories, 1 files, 1 s: x\x1b[K");
        progress.finish();
        logger.line({"after finish"});
        EXPECT_EQ(written(), "\r\x1b[KERROR: after finish\n");
    }
    logger.line({"after the object"});
    EXPECT_EQ(written(), "ERROR: after the object\n");
}

TEST_F(ProgressTest, LineIsCutToTheTerminalAndMasked) {
    Logger logger(slave_.fd, "ERROR: ", 0, true);
    struct Case {
        unsigned short width;
        std::string path;
        std::string shown;  // the line's text
    };
    const std::vector<Case> cases = {
        // Too narrow for all the counts: the files alone keep the path.
        {22, "dir/file", "1 files: dir/file"},
        // The path's tail is kept, behind "...".
        {52, "a/very/long/path/to/the/file", "0 directories, 1 files, 1 s: .../path/to/the/file"},
        // Control bytes and ill-formed bytes are masked.
        {80, "evil\x1b]0;title\x07/\xff", "0 directories, 1 files, 1 s: evil?]0;title?/?"},
        // A character outside ASCII counts two columns and is never split.
        {40, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "0 directories, 1 files, 1 s: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {32,
         "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6"
         "\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "1 files: "
         "..."
         "\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8"
         "\xaa\x9e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " columns, " << c.path);
        columns(c.width);
        Progress progress(slave_.fd, logger, clock());
        now_ += 1000;
        progress.step(false, c.path);
        const std::string bytes = written();
        EXPECT_EQ(bytes, "\r" + c.shown + "\x1b[K");
        progress.finish();
        written();
    }
}

// At the widths terminals are commonly given, with the counts of a large
// tree: the counts in the summary line's words, digits grouped, and the
// path or its end; as the terminal narrows, the seconds, then the
// directories, then the files give way to the path.
TEST_F(ProgressTest, LineAtCommonWidthsShowsThePathAndTheSummaryWords) {
    Logger logger(slave_.fd, "ERROR: ", 0, true);
    struct Case {
        unsigned short width;
        std::int64_t directories;
        std::int64_t files;
        std::string path;
        std::string shown;  // the line's text
    };
    const std::string file = "src/walk/prefetch.cpp";
    const std::string deep = "home/user/projects/tree/of/many/levels/notes.txt";
    const std::vector<Case> cases = {
        {80, 12345, 1234567, file,
         "12,345 directories, 1,234,567 files, 75 s: src/walk/prefetch.cpp"},
        {80, 12345, 1234567, deep,
         "12,345 directories, 1,234,567 files, 75 s: ...s/tree/of/many/levels/notes.txt"},
        {40, 12345, 1234567, file, "1,234,567 files: ...walk/prefetch.cpp"},
        {40, 1, 9, file, "1 directories, 9 files: ...efetch.cpp"},
        {40, 1, 999, file, "999 files: src/walk/prefetch.cpp"},
        {40, 1, 4, "a/b", "1 directories, 4 files, 75 s: a/b"},
        {30, 12345, 1234567, file, "src/walk/prefetch.cpp"},
        {30, 12345, 1234567, deep, "...of/many/levels/notes.txt"},
        {30, 0, 1000, "a/b", "1,000 files: a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " columns, " << c.directories << " and "
                                          << c.files << ", " << c.path);
        columns(c.width);
        now_ = 5000;
        Progress progress(slave_.fd, logger, clock());
        for (std::int64_t i = 0; i < c.directories; ++i) progress.step(true, "d");
        for (std::int64_t i = 1; i < c.files; ++i) progress.step(false, "f");
        now_ += 75'000;
        progress.step(false, c.path);
        EXPECT_EQ(written(), "\r" + c.shown + "\x1b[K");
        progress.finish();
        written();
    }
}

// At every width from one column up, with counts wider than the terminal,
// as wide and one column short of it, the line keeps three columns free:
// the last one, which a line must not reach lest it wrap, and two for the
// terminal's echo of Ctrl-C or Ctrl-Z, written after the line before the
// erase, which then clears the echo with the line.
TEST_F(ProgressTest, LineLeavesRoomForTheEchoOfAKeyAtEveryWidth) {
    Logger logger(slave_.fd, "ERROR: ", 0, true);
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/";
    const std::vector<std::string> paths = {"", "a/b", std::string(150, 'p'), wide};
    for (unsigned short width = 1; width <= 120; ++width) {
        columns(width);
        const std::size_t room = width > 3 ? width - 3u : 0u;
        for (std::size_t p = 0; p < paths.size(); ++p) {
            const std::string& path = paths[p];
            for (std::int64_t seconds = 1; seconds <= 1'000'000'000'000'000; seconds *= 10) {
                SCOPED_TRACE(::testing::Message()
                             << width << " columns, path " << p << ", " << seconds << " s");
                now_ = 5000;
                Progress progress(slave_.fd, logger, clock());
                now_ += seconds * 1000;
                progress.step(true, path);
                const std::string bytes = written();
                ASSERT_TRUE(bytes.starts_with("\r") && bytes.ends_with("\x1b[K")) << bytes;
                const std::string shown = bytes.substr(1, bytes.size() - 4);
                e2e::TerminalScreen screen(width);
                screen.write(bytes);
                ASSERT_EQ(screen.row(), 0u) << shown;
                ASSERT_FALSE(screen.wrapPending()) << shown;
                ASSERT_LE(screen.column(), room) << shown;
                // Counts, the most that leave the path room, then the path
                // or its end; without a path, as many counts as fit.
                const std::string files = "0 files";
                const std::string counts[] = {
                    "1 directories, " + files + ", " + std::to_string(seconds) + " s",
                    "1 directories, " + files, files};
                if (path.empty()) {
                    bool head = false;
                    for (const std::string& form : counts) {
                        head = head || shown == form.substr(0, std::min(form.size(), room));
                    }
                    ASSERT_TRUE(head) << shown;
                } else {
                    std::string rest = shown;
                    for (const std::string& form : counts) {
                        if (rest.starts_with(form + ": ")) {
                            rest = rest.substr(form.size() + 2);
                            break;
                        }
                    }
                    if (room > 0) {
                        ASSERT_FALSE(rest.empty()) << "no path at all";
                    }
                    const bool end = path.ends_with(rest);
                    const bool tail = rest.starts_with("...") && path.ends_with(rest.substr(3));
                    ASSERT_TRUE(end || tail) << rest;
                }
                // The key's echo, then the erase: nothing stays (on a
                // terminal too narrow for the echo itself, it wraps).
                if (width >= 3) screen.write("^C");
                progress.finish();
                screen.write(written());
                ASSERT_EQ(screen.text(), "");
            }
        }
    }
}

TEST_F(ProgressTest, SignalThatEndsTheRunErasesTheLine) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::testing::Message() << "signal " << signal);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // No core file for SIGQUIT.
            const struct rlimit none {};
            ::setrlimit(RLIMIT_CORE, &none);
            Logger logger(slave_.fd, "ERROR: ", 0, true);
            Progress progress(slave_.fd, logger, clock());
            now_ += 1000;
            progress.step(false, "x");
            ::raise(signal);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(written(), "\r0 directories, 1 files, 1 s: x\x1b[K\r\x1b[K");
    }
}

// Waits for one message of `size` bytes on `fd`; false when none comes (the
// writer is gone), or none within a minute, which only a hang takes.
bool receive(int fd, void* message, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 60'000) <= 0) return false;
        const ssize_t n = ::read(fd, static_cast<char*>(message) + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Ctrl-Z and Ctrl-C typed on a terminal whose row the line fills: the
// terminal echoes "^Z" or "^C" after the line, and the line is gone all the
// same, while the job is stopped and when it ends; after Ctrl-Z and `fg`
// the line is drawn again, and a second Ctrl-Z erases it too. The line is
// drawn as a shell's job draws it: the process leads a group of its own in
// the terminal's foreground, and its parent, in the same session, reports
// each stop and the end as a shell learns of them.
TEST(ProgressKeys, CtrlZAndCtrlCLeaveNoLine) {
    for (const unsigned short width : {40, 100}) {
        SCOPED_TRACE(::testing::Message() << width << " columns");
        auto terminal = e2e::detail::makeInteractiveTerminal();
        Fd& master = terminal.first;  // a name a lambda may capture
        Fd& slave = terminal.second;
        struct winsize size {};
        size.ws_col = width;
        size.ws_row = 24;
        ASSERT_EQ(::ioctl(slave.fd, TIOCSWINSZ, &size), 0);
        auto [readyRead, readyWrite] = e2e::detail::makePipe();  // the job: drawn
        auto [goRead, goWrite] = e2e::detail::makePipe();        // the test: draw again
        auto [reportRead, reportWrite] =
            e2e::detail::makePipe();  // the shell: the job's pid, statuses
        const pid_t shell = ::fork();
        ASSERT_GE(shell, 0);
        if (shell == 0) {
            // Only the test holds these, so that the job sees the end of
            // its pipe should the test end early.
            goWrite.reset();
            readyRead.reset();
            reportRead.reset();
            master.reset();
            if (::setsid() < 0 || ::ioctl(slave.fd, TIOCSCTTY, 0) != 0) ::_exit(2);
            const pid_t job = ::fork();
            if (job == 0) {
                sigset_t quiet;
                sigemptyset(&quiet);
                sigaddset(&quiet, SIGTTOU);
                ::sigprocmask(SIG_BLOCK, &quiet, nullptr);
                if (::setpgid(0, 0) != 0 || ::tcsetpgrp(slave.fd, ::getpgrp()) != 0) ::_exit(3);
                ::sigprocmask(SIG_UNBLOCK, &quiet, nullptr);
                std::int64_t now = 0;
                Logger logger(slave.fd, "ERROR: ", 0, true);
                Progress progress(slave.fd, logger, [&now] { return now; });
                for (;;) {
                    now += 1000;
                    progress.step(false, std::string(300, 'p'));
                    if (::write(readyWrite.fd, "d", 1) != 1) ::_exit(4);
                    char c;
                    ssize_t n;
                    while ((n = ::read(goRead.fd, &c, 1)) < 0 && errno == EINTR) {
                    }
                    if (n != 1) ::_exit(0);
                }
            }
            if (job < 0 || ::write(reportWrite.fd, &job, sizeof job) != sizeof job) ::_exit(5);
            for (;;) {
                int status = 0;
                if (::waitpid(job, &status, WUNTRACED) != job) ::_exit(6);
                if (::write(reportWrite.fd, &status, sizeof status) != sizeof status) ::_exit(7);
                if (!WIFSTOPPED(status)) ::_exit(0);
            }
        }
        readyWrite.reset();
        goRead.reset();
        reportWrite.reset();
        ASSERT_EQ(::fcntl(master.fd, F_SETFL, O_NONBLOCK), 0);
        e2e::TerminalScreen screen(width);
        std::string echoes;  // everything the terminal showed
        const auto show = [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(master.fd, buffer, sizeof buffer)) > 0) {
                screen.write({buffer, static_cast<std::size_t>(n)});
                echoes.append(buffer, static_cast<std::size_t>(n));
            }
        };
        pid_t job = 0;
        ASSERT_TRUE(receive(reportRead.fd, &job, sizeof job));
        for (const int round : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "Ctrl-Z, time " << round);
            char drawn;
            ASSERT_TRUE(receive(readyRead.fd, &drawn, 1));
            show();
            ASSERT_NE(screen.text().find("0 directories, "), std::string::npos) << screen.text();
            ASSERT_EQ(::write(master.fd, "\x1a", 1), 1);
            int status = 0;
            ASSERT_TRUE(receive(reportRead.fd, &status, sizeof status));
            ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << status;
            show();
            EXPECT_EQ(screen.text().find("directories"), std::string::npos) << screen.text();
            EXPECT_NE(echoes.find("^Z"), std::string::npos) << "no echo";
            ASSERT_EQ(::kill(job, SIGCONT), 0);
            ASSERT_EQ(::write(goWrite.fd, "g", 1), 1);
        }
        // Gone on after the second stop, and drawn again; then Ctrl-C.
        char drawn;
        ASSERT_TRUE(receive(readyRead.fd, &drawn, 1));
        show();
        ASSERT_NE(screen.text().find("0 directories, "), std::string::npos) << screen.text();
        ASSERT_EQ(::write(master.fd, "\x03", 1), 1);
        int status = 0;
        ASSERT_TRUE(receive(reportRead.fd, &status, sizeof status));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        show();
        EXPECT_EQ(screen.text().find("directories"), std::string::npos) << screen.text();
        EXPECT_NE(echoes.find("^C"), std::string::npos) << "no echo";
        int shellStatus = 0;
        ASSERT_EQ(::waitpid(shell, &shellStatus, 0), shell);
        EXPECT_TRUE(WIFEXITED(shellStatus) && WEXITSTATUS(shellStatus) == 0) << shellStatus;
    }
}

// A tree with an error line in the middle of its walk.
void makeTree(e2e::TempTree& tree) {
    tree.dir("t").dir("t/loop").symlink("t/loop/up", "..");
    for (int d = 0; d < 20; ++d) {
        const std::string dir = "t/d" + std::to_string(d);
        tree.dir(dir);
        for (int f = 0; f < 50; ++f) tree.file(dir + "/file-with-a-long-name-" + std::to_string(f));
    }
}

// The program on a clock of the test's (see steppedClockProgramPath): at
// 1000 ms a reading the line is due at every entry, at 0 it never is.
TEST(ProgressRun, ScreenEndsAsWithoutTheLine) {
    e2e::TempTree tree;
    makeTree(tree);
    const std::string loop = "open t/loop/up: too many levels of symbolic links";
    const std::vector<std::string> text = {"t", "2021-01-01"};
    const std::vector<std::string> json = {"-j", "t"};
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int clockStep;  // ms a reading
        bool bothOnTheTerminal;
        bool lineExpected;
    };
    const std::vector<Case> cases = {
        {"text mode, output to a pipe", text, 1000, false, true},
        {"text mode, output on the same terminal", text, 1000, true, false},
        {"JSON mode", json, 1000, false, true},
        {"JSON mode, the line never due", json, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        e2e::RunOptions options{.cwd = tree.root()};
        options.stderrTerminal = true;
        options.stdoutTerminal = c.bothOnTheTerminal;
        options.program = e2e::steppedClockProgramPath;
        options.env = {"FRESHTREE_TEST_CLOCK_STEP=" + std::to_string(c.clockStep)};
        const e2e::RunResult r = e2e::run(c.args, options);
        const e2e::RunResult plain = e2e::run(c.args, e2e::RunOptions{.cwd = tree.root()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.signal, 0);
        const std::string& terminal = c.bothOnTheTerminal ? r.out : r.err;
        // The line's erase to the end of the row: written only with the line.
        EXPECT_EQ(terminal.find("\x1b[K") != std::string::npos, c.lineExpected);
        if (c.bothOnTheTerminal) {
            EXPECT_EQ(r.out.find("\x1b[K"), std::string::npos);
            EXPECT_TRUE(
                r.out.ends_with(plain.out.substr(plain.out.rfind('\n', plain.out.size() - 2) + 1)));
        } else if (!c.lineExpected) {
            // Not a byte more than without the terminal.
            EXPECT_EQ(r.out, plain.out);
            EXPECT_TRUE(e2e::areErrorLines(r.err, {loop})) << r.err;
        } else {
            // The screen ends as a run without the terminal writes.
            EXPECT_EQ(r.out, plain.out);
            const std::string shown = joined(screen(r.err));
            EXPECT_TRUE(e2e::areErrorLines(shown, {loop})) << shown;
        }
    }
}

}  // namespace
