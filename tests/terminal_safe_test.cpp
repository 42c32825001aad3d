/*
 * Checks that appendTerminalSafe turns each control character into one "?" and leaves other text,
 * even a cut-off UTF-8 sequence, unchanged.
 */
#include "terminal_safe.hpp"

#include <gtest/gtest.h>

namespace {

TEST(TerminalSafe, ReplacesControlsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\x1b]52;c;evil\x07z", "a?]52;c;evil?z"},
        {std::string("\x00\x01\x1f", 3), "???"},
        {"del\x7f", "del?"},
        {"c1\xc2\x9b" "2J", "c1?2J"},         // CSI as a C1 control: one "?"
        {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},  // C2 A0 is printable
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"trail\xc2", "trail\xc2"},
        {"line\nfeed\ttab\r", "line?feed?tab?"},
    };
    for (const auto& [input, shown] : cases) {
        // Starts with text already in place, so that a call which overwrote the output instead of
        // appending would fail.
        std::string out = "> ";
        appendTerminalSafe(out, input);
        EXPECT_EQ(out, "> " + shown) << "input [" << input << "]";
    }
}

}  // namespace
