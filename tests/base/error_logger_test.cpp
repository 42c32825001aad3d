#include "base/error_logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "support/error_lines.hpp"

namespace {

// Captures what a logger writes, through a pipe.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    std::string drain() {
        std::string out;
        char buffer[4096];
        // With no writer left, read() returns 0 after the last byte; were this end open, the loop
        // would wait forever.
        close(fds_[1]);
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
        fds_[1] = dup(fds_[0]);  // keeps TearDown's close harmless
        return out;
    }
    int fds_[2];
};

// The header fields are checked by their form; everything after is exact.
std::string body(const std::string& line) {
    const std::optional<e2e::ErrorHeader> header = e2e::parseErrorHeader(line);
    if (!header || header->file != "error_logger_test.cpp") return "<no header: " + line + ">";
    return line.substr(header->length);
}

TEST_F(LoggerTest, FormsJoinOperandsAsSpecifiedAndEndEachLineOnce) {
    Logger logger(fds_[1], "ERROR: ", Logger::date | Logger::time | Logger::shortFile, false);
    logger.print({"Format:", "2006-01-02"});
    // print() puts a space only between neighbours that are both not plain strings: `a` and `b`
    // get one, `c` and `d` join directly, giving `a bcd`.
    logger.print({Failure{"a"}, Failure{"b"}, "c", Failure{"d"}});
    logger.print({"ends in a line feed\n"});
    // No operands still make a line, just the line feed, and it is one of the six counted.
    logger.print({});
    logger.line({Failure{"open x: permission denied"}});
    logger.line({"one", "two", Failure{"three"}});
    EXPECT_EQ(logger.linesWritten(), 6);

    const std::string out = drain();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at + 1));
        at = end + 1;
    }
    const std::vector<std::string> expected = {
        "Format:2006-01-02\n",         "a bcd\n",         "ends in a line feed\n", "\n",
        "open x: permission denied\n", "one two three\n",
    };
    // Ends the test on a mismatch, since the loop below indexes both vectors with the same `i`.
    ASSERT_EQ(lines.size(), expected.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(body(lines[i]), expected[i]);
}

TEST_F(LoggerTest, TerminalSeesNoControlBytes) {
    Logger logger(fds_[1], "ERROR: ", Logger::date | Logger::time | Logger::shortFile, true);
    // Only the escape byte becomes `?`; the printable `[2J` after it stays.
    logger.line({Failure{"open a\x1b[2Jb: permission denied"}});
    EXPECT_EQ(body(drain()), "open a?[2Jb: permission denied\n");
}

// Every form ends its line with the one line feed: those inside the
// message are written as \n, the two characters (on a terminal as "?"),
// whoever quoted them.
TEST_F(LoggerTest, LineFeedInsideTheMessageDoesNotEndTheLine) {
    std::vector<std::string> expected;
    for (const bool terminal : {false, true}) {
        Logger logger(fds_[1], "ERROR: ", Logger::date | Logger::time | Logger::shortFile,
                      terminal);
        logger.print({"parsing time \"x\n\n\": extra text: \"\n\n\"\n"});
        logger.line({Failure{"open a\nb: permission denied"}, "\n"});
        logger.print({"\n\n"});
        EXPECT_EQ(logger.linesWritten(), 3);
        const std::string f = terminal ? "?" : "\\n";
        expected.push_back("parsing time \"x" + f + f + "\": extra text: \"" + f + f + "\"\n");
        expected.push_back("open a" + f + "b: permission denied " + f + "\n");
        expected.push_back(f + "\n");
    }
    const std::string out = drain();
    std::size_t at = 0;
    for (const std::string& message : expected) {
        const std::size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_EQ(body(out.substr(at, end - at + 1)), message);
        at = end + 1;
    }
    EXPECT_EQ(at, out.size()) << out;
}

TEST_F(LoggerTest, FlushesStandardOutputBeforeEachLine) {
    // No prefix and no flags leave no header, so the output is compared whole, without body().
    Logger logger(fds_[1], "", 0, false);
    int flushes = 0;
    logger.beforeWrite([&] { ++flushes; });
    logger.line({"x"});
    logger.print({"y"});
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(drain(), "x\ny\n");
}

// The report of a failed allocation goes out when what runs before it (a
// drain of standard output that fails and reports, itself short of memory)
// throws, and throws nothing itself.
TEST_F(LoggerTest, MemoryLineGoesOutWhenTheDrainBeforeItRunsOutOfMemory) {
    Logger logger(fds_[1], "ERROR: ", Logger::date | Logger::time | Logger::shortFile, false);
    logger.beforeWrite([] { throw std::bad_alloc(); });
    EXPECT_NO_THROW(logger.outOfMemory());
    // The line counts as written although the hook threw.
    EXPECT_EQ(logger.linesWritten(), 1);
    EXPECT_EQ(body(drain()), "cannot allocate memory\n");
}

}  // namespace
