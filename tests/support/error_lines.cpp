/*
 * Parses the variable header of an error line and compares the rest with an exact message.
 * parseErrorHeader moves one position through the line and reports how many bytes the header took;
 * isErrorLine cuts the line there, and areErrorLines applies that to each line of a text. The
 * results are gtest assertion results, so a failed check says what differed.
 */
#include "support/error_lines.hpp"

#include "support/text_expect.hpp"

namespace e2e {

std::optional<ErrorHeader> parseErrorHeader(std::string_view line) {
    std::size_t at = 0;
    // Moves `at` only on a full match, so `at` never passes the end of the line and substr cannot
    // throw.
    const auto literal = [&](std::string_view text) {
        if (line.substr(at, text.size()) != text) return false;
        at += text.size();
        return true;
    };
    // Reads at least `minDigits` (exactly, unless `more`) decimal digits.
    const auto number = [&](std::size_t minDigits, bool more, long& value) {
        // Without `more` the loop stops after minDigits, so a third digit in a month is left over
        // and fails the next literal.
        std::size_t n = 0;
        value = 0;
        while (at + n < line.size() && line[at + n] >= '0' && line[at + n] <= '9' &&
               (more || n < minDigits)) {
            value = value * 10 + (line[at + n] - '0');
            ++n;
        }
        at += n;
        return n >= minDigits;
    };
    ErrorHeader h;
    long year, month, day, hour, minute, second;
    if (!literal("ERROR: ") || !number(4, true, year) || !literal("/") ||
        !number(2, false, month) || !literal("/") || !number(2, false, day) || !literal(" ") ||
        !number(2, false, hour) || !literal(":") || !number(2, false, minute) || !literal(":") ||
        !number(2, false, second) || !literal(" ")) {
        return std::nullopt;
    }
    // The day is not checked against the month, so 02/31 passes. Second 60 allows for a leap
    // second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    // The file name ends at the first colon, slash, blank or line feed; a path with directories
    // therefore fails at the colon expected next.
    const std::size_t fileStart = at;
    while (at < line.size() && line[at] != ':' && line[at] != '/' && line[at] != ' ' &&
           line[at] != '\n') {
        ++at;
    }
    h.file = std::string(line.substr(fileStart, at - fileStart));
    // More than four characters means that a bare ".cpp" is no file name.
    const bool sourceName =
        h.file.size() > 4 && (h.file.ends_with(".cpp") || h.file.ends_with(".hpp"));
    if (!sourceName || !literal(":") || !number(1, true, h.line) || h.line == 0 || !literal(": ")) {
        return std::nullopt;
    }
    h.year = static_cast<int>(year);
    h.month = static_cast<int>(month);
    h.day = static_cast<int>(day);
    h.hour = static_cast<int>(hour);
    h.minute = static_cast<int>(minute);
    h.second = static_cast<int>(second);
    // For "ERROR: 2024/01/02 03:04:05 a.cpp:7: " this is 36, the index of the message's first
    // byte.
    h.length = at;
    return h;
}

// Whether `line` is one whole error line carrying exactly `message`.
::testing::AssertionResult isErrorLine(std::string_view line, std::string_view message) {
    const std::optional<ErrorHeader> header = parseErrorHeader(line);
    if (!header) {
        return ::testing::AssertionFailure() << "no error-line header in [" << line << "]";
    }
    const std::string_view rest = line.substr(header->length);
    // The line feed is part of the comparison, so a line cut off before it fails.
    const std::string expected = std::string(message) + "\n";
    if (rest != expected) {
        return ::testing::AssertionFailure()
               << "message [" << rest << "] where [" << expected << "] was expected";
    }
    return ::testing::AssertionSuccess();
}

// Whether `text` consists of exactly these error lines, in this order.
::testing::AssertionResult areErrorLines(std::string_view text,
                                         const std::vector<std::string>& messages) {
    const std::vector<std::string> lines = splitLines(text);
    // Compared first, so that the loop below can index both lists, and a missing or extra line
    // shows the whole text.
    if (lines.size() != messages.size()) {
        auto failure = ::testing::AssertionFailure();
        failure << lines.size() << " lines where " << messages.size()
                << " error lines were expected:\n"
                << text << "-- expected messages:\n";
        for (const std::string& m : messages) failure << m << "\n";
        return failure;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto one = isErrorLine(lines[i], messages[i]);
        if (!one) return ::testing::AssertionFailure() << "line " << i + 1 << ": " << one.message();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
