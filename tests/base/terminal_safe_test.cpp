#include "base/terminal_safe.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TerminalSafe, ShowsOnlyWellFormedPrintableCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\x1b]52;c;evil\x07z", "a?]52;c;evil?z"},
        {std::string("\x00\x01\x1f", 3), "???"},
        {"del\x7f", "del?"},
        {"c1\xc2\x9b"
         "2J",
         "c1?2J"},                      // CSI as a C1 control: one "?"
        {"nbsp\xc2\xa0ok", "nbsp?ok"},  // a separator, not printable
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xe2\x94\x9c\xf0\x9f\x98\x80",
         "\xe2\x94\x9c\xf0\x9f\x98\x80"},  // printable, 3 and 4 bytes
        {"trail\xc2", "trail?"},           // cut short: one "?" a byte
        {"\x80\x81\x8f\x9f", "????"},
        {"bad\xff\xfe", "bad??"},
        {"\xed\xa0\x80", "???"},  // an encoded surrogate
        {"\xe2\x80\xae"
         "evil",
         "?evil"},                    // U+202E, right-to-left override
        {"zw\xe2\x80\x8bj", "zw?j"},  // U+200B, zero width space
        {"line\nfeed\ttab\r", "line?feed?tab?"},
    };
    for (const auto& [input, shown] : cases) {
        std::string out = "> ";
        appendTerminalSafe(out, input);
        EXPECT_EQ(out, "> " + shown) << "input [" << input << "]";
    }
}

}  // namespace
