/*
 * Turns an operand of four digits, a hyphen, two digits, a hyphen and two digits into the instant
 * its UTC day begins, or into a failure text. parseDate consumes the operand from the front and
 * stops at the first mismatch, so a failure can quote what is still unread. The format supplies
 * only labels for the messages; it does not change what is accepted.
 */
#include "date.hpp"

#include <cstdint>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Callers pass at most four bytes already checked to be digits, so the sum cannot overflow.
int digitsValue(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Never throws, even for a format shorter than the standard label.
std::string_view slice(std::string_view s, std::size_t pos, std::size_t len) {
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

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int monthLength(int year, int month) {
    switch (month) {
        case 2: return isLeap(year) ? 29 : 28;
        case 4: case 6: case 9: case 11: return 30;
        default: return 31;
    }
}

// Days from 1970-01-01 to the given proleptic Gregorian date. Eras of 400
// years keep the arithmetic on non-negative values for every year from 0000.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // January and February count as the end of the previous year, which puts a leap day last and
    // keeps it from shifting later months.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                          // [0, 399]
    const std::int64_t mp = (m + 9) % 12;                            // March = 0
    // The fraction gives the days before the month, counted from March: 31 for April (mp 1), 61
    // for May (mp 2).
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;             // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // [0, 146096]
    // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080; 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + doe - 719468;
}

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
    // A view, so the format's bytes must outlive this object; the operand is copied into head_.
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
    // On a mismatch neither value nor rest changes, so the failure quotes the text from the
    // element's start.
    auto twoDigits = [&](int& value) {
        if (rest.size() < 2 || !isDigit(rest[0]) || !isDigit(rest[1])) return false;
        value = digitsValue(rest.substr(0, 2));
        rest.remove_prefix(2);
        return true;
    };

    if (!hyphen()) return fail.atElement(rest, "-");
    int month = 0;
    if (!twoDigits(month)) return fail.atElement(rest, monthLabel);
    if (month < 1 || month > 12) return fail.withSuffix(": month out of range");
    if (!hyphen()) return fail.atElement(rest, "-");
    int day = 0;
    if (!twoDigits(day)) return fail.atElement(rest, dayLabel);
    // Checked before the day's range: 2024-02-30x reports the extra text, while a month of 13 is
    // reported whatever follows it.
    if (!rest.empty()) return fail.withSuffix(": extra text: " + wrapped(rest));
    if (day < 1 || day > monthLength(year, month)) return fail.withSuffix(": day out of range");

    return {Instant{daysFromCivil(year, month, day) * 86400, 0}, {}};
}
