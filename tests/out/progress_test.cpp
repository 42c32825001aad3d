// The status line on a terminal: drawn only after a second and at most five
// times a second, erased around error lines and before the summary, cut to
// the terminal's width, and terminal-safe. The unit tests run it on a
// pseudo-terminal with a clock of their own; the end-to-end tests run the
// program with standard error on one and check that the screen it leaves
// is exactly the one a run without the line leaves.

#include "out/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/descriptors.hpp"
#include "support/error_lines.hpp"
#include "support/program_run.hpp"
#include "support/temp_tree.hpp"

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
    EXPECT_EQ(written(), "\r3 entries, 1 directories, 1 s: a/c\x1b[K");
    now_ += 199;
    progress.step(false, "a/d");
    EXPECT_EQ(written(), "");
    now_ += 1801;
    progress.step(true, "e");
    EXPECT_EQ(written(), "\r5 entries, 2 directories, 3 s: e\x1b[K");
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
                  "\r1 entries, 0 directories, 1 s: x\x1b[K\r\x1b[K"
                  "ERROR: open x: permission denied\n"
                  "\r1 entries, 0 directories, 1 s: x\x1b[K");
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
        // The stats alone pass 20 columns: they are cut, and no path follows.
        {20, "dir/file", "1 entries, 0 direct"},
        // The path's tail is kept, behind "...".
        {50, "a/very/long/path/to/the/file", "1 entries, 0 directories, 1 s: ...ath/to/the/file"},
        // Control bytes and ill-formed bytes are masked.
        {80, "evil\x1b]0;title\x07/\xff", "1 entries, 0 directories, 1 s: evil?]0;title?/?"},
        // A character outside ASCII counts two columns and is never split.
        {38, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "1 entries, 0 directories, 1 s: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        {37, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "1 entries, 0 directories, 1 s: ...\xe8\xaa\x9e"},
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
        EXPECT_EQ(written(), "\r1 entries, 0 directories, 1 s: x\x1b[K\r\x1b[K");
    }
}

// A tree whose text listing is far larger than a pipe holds, with one error
// line: with standard output unread for a while, the walk waits in its
// write, so the run lasts well past the first second of the status line.
void makeLargeTree(e2e::TempTree& tree) {
    tree.dir("t").dir("t/loop").symlink("t/loop/up", "..");
    for (int d = 0; d < 20; ++d) {
        const std::string dir = "t/d" + std::to_string(d);
        tree.dir(dir);
        for (int f = 0; f < 500; ++f)
            tree.file(dir + "/file-with-a-long-name-" + std::to_string(f));
    }
}

TEST(ProgressRun, ScreenEndsAsWithoutTheLine) {
    e2e::TempTree tree;
    makeLargeTree(tree);
    const std::string loop = "open t/loop/up: too many levels of symbolic links";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool bothOnTheTerminal;
        bool lineExpected;
    };
    const std::vector<Case> cases = {
        {"text mode, output to a pipe", {"t", "2021-01-01"}, false, true},
        {"text mode, output on the same terminal", {"t", "2021-01-01"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        e2e::RunOptions options{.cwd = tree.root()};
        options.stderrTerminal = true;
        options.stdoutTerminal = c.bothOnTheTerminal;
        options.stdoutStallMilliseconds = 1500;
        const e2e::RunResult r = e2e::run(c.args, options);
        const e2e::RunResult plain = e2e::run(c.args, e2e::RunOptions{.cwd = tree.root()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.signal, 0);
        const std::string& terminal = c.bothOnTheTerminal ? r.out : r.err;
        EXPECT_EQ(terminal.find("entries, ") != std::string::npos, c.lineExpected);
        if (c.bothOnTheTerminal) {
            EXPECT_EQ(r.out.find("\x1b[K"), std::string::npos);
            EXPECT_TRUE(
                r.out.ends_with(plain.out.substr(plain.out.rfind('\n', plain.out.size() - 2) + 1)));
        } else {
            // The screen ends as a run without the terminal writes.
            EXPECT_EQ(r.out, plain.out);
            const std::string text = joined(screen(r.err));
            EXPECT_TRUE(e2e::areErrorLines(text, {loop})) << text;
        }
    }
    // JSON mode on a terminal, too fast for the line: today's bytes.
    e2e::RunOptions options{.cwd = tree.root()};
    options.stderrTerminal = true;
    const e2e::RunResult json = e2e::run({"-j", "t"}, options);
    EXPECT_EQ(json.out, "22 directories, 10000 files\n");
    EXPECT_TRUE(e2e::areErrorLines(json.err, {loop}));
}

}  // namespace
