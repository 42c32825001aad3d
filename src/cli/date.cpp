/*
 * Parses a date operand from left to right, cutting each accepted element off the front of one
 * view, so that a failure can quote exactly what was left unread. The first check that fails
 * decides the message. Only when the whole text has been consumed is the day checked against the
 * calendar and turned into seconds since 1970.
 */
#include "cli/date.hpp"

#include <chrono>
#include <cstdint>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, which callers check first; with at most four of them the int cannot
// overflow.
int digitsValue(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Never throws, even for a format shorter than the standard label.
std::string_view slice(std::string_view s, std::size_t pos, std::size_t len) {
    // substr throws when the position lies past the end, so that case gives an empty label
    // instead.
    return pos >= s.size() ? std::string_view{} : s.substr(pos, len);
}

std::string wrapped(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

// The civil day of `year`-`month`-`day` in the proleptic Gregorian calendar,
// which <chrono> carries across every year from 0000 to 9999.
std::chrono::year_month_day civilDay(int year, int month, int day) {
    // May yield a day that does not exist, such as 30 February; the caller has to test ok().
    return std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
           std::chrono::day{static_cast<unsigned>(day)};
}

// Builds the failure results, which share one opening text. It keeps only a view of the format, so
// it must not outlive the caller's string.
class Failures {
public:
    Failures(std::string_view format, std::string_view operand)
        : format_(format), head_("parsing time " + wrapped(operand)) {}

    ParsedDate atElement(std::string_view rest, std::string_view label) const {
        return {std::nullopt, head_ + " as " + wrapped(format_) + ": cannot parse " +
                                  wrapped(rest) + " as " + wrapped(label)};
    }
    ParsedDate withSuffix(std::string_view suffix) const {
        return {std::nullopt, head_ + std::string(suffix)};
    }

private:
    std::string_view format_;
    std::string head_;
};

}  // namespace

ParsedDate parseDate(std::string_view format, std::string_view operand) {
    const std::string_view yearLabel = slice(format, 0, 4);
    const std::string_view monthLabel = slice(format, 5, 2);
    const std::string_view dayLabel = slice(format, 8, 2);
    const Failures fail(format, operand);
    std::string_view rest = operand;

    // The year is taken as a block of four bytes once its first byte is a
    // digit, so a bad year reports what follows those four bytes.
    if (rest.size() < 4 || !isDigit(rest[0])) return fail.atElement(rest, yearLabel);
    // For "20x3-01-01" the text quoted as unread is therefore "-01-01", while "x023-01-01" is
    // quoted whole.
    const std::string_view yearText = rest.substr(0, 4);
    rest.remove_prefix(4);
    if (!isDigit(yearText[1]) || !isDigit(yearText[2]) || !isDigit(yearText[3]))
        return fail.atElement(rest, yearLabel);
    const int year = digitsValue(yearText);

    auto hyphen = [&]() {
        if (rest.empty() || rest[0] != '-') return false;
        rest.remove_prefix(1);
        return true;
    };
    // Like hyphen, it consumes nothing on failure, so "2023-1-05" reports "1-05" as the text that
    // did not fit.
    auto twoDigits = [&](int& value) {
        if (rest.size() < 2 || !isDigit(rest[0]) || !isDigit(rest[1])) return false;
        value = digitsValue(rest.substr(0, 2));
        rest.remove_prefix(2);
        return true;
    };

    if (!hyphen()) return fail.atElement(rest, "-");
    int month = 0;
    if (!twoDigits(month)) return fail.atElement(rest, monthLabel);
    // Checked before the day is read: "2023-13-xx" complains about the month, not about "xx".
    if (month < 1 || month > 12) return fail.withSuffix(": month out of range");
    if (!hyphen()) return fail.atElement(rest, "-");
    int day = 0;
    if (!twoDigits(day)) return fail.atElement(rest, dayLabel);
    // Trailing text wins over a bad day: "2023-02-30x" reports the extra "x".
    if (!rest.empty()) return fail.withSuffix(": extra text: " + wrapped(rest));
    const std::chrono::year_month_day civil = civilDay(year, month, day);
    // Catches day 00 as well as days the month lacks: 2023-02-29 fails, 2024-02-29 passes.
    if (!civil.ok()) return fail.withSuffix(": day out of range");

    // 1970-01-02 gives 86400; earlier years give negative counts.
    const std::chrono::sys_seconds start = std::chrono::sys_days{civil};
    return {Instant{static_cast<std::int64_t>(start.time_since_epoch().count()), 0}, {}};
}
