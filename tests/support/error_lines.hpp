#pragma once

// Checks of the error lines the program writes. The header of a line holds
// the moment and the source location of the error, which no test can know
// in advance, so lines are checked by the form of their header and the
// exact text of their message.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The header of an error line: "ERROR: ", the local date as YYYY/MM/DD,
// the local time as hh:mm:ss, the short source location as FILE.cpp:LINE:,
// each followed by one blank.
struct ErrorHeader {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string file;
    long line = 0;
    std::size_t length = 0;  // bytes of the line taken by the header
};

// The header at the start of `line`, or nothing when the line does not
// start with one (a field out of range, a location that is not a source
// file's name or has line 0).
std::optional<ErrorHeader> parseErrorHeader(std::string_view line);

// Whether `line` is one whole error line, line feed included, carrying
// exactly `message`.
::testing::AssertionResult isErrorLine(std::string_view line, std::string_view message);

// Whether `text` consists of exactly these error lines, in this order; the
// empty text for no messages.
::testing::AssertionResult areErrorLines(std::string_view text,
                                         const std::vector<std::string>& messages);

}  // namespace e2e
