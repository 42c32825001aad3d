// Fuzzes the date parse.
//
// The whole input is parsed as an operand against the standard format label.
// Exactly one of cutoff and failure must come back; an accepted operand is
// ten bytes long and formatting its cutoff as a calendar date gives the
// operand back; every failure text is the one the parse rules prescribe.
// When the input holds a NUL byte, the part before it is also tried as the
// format label for the part after it: the labels only change the message,
// never the outcome.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/date.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01, by 400-year eras
// counted from 0000-03-01 so that the leap day ends each cycle year.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;  // [0, 11], March = 0
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string formatDate(const Civil& c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                  c.day);
    return buf;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view labelAt(std::string_view format, std::size_t pos, std::size_t len) {
    return pos >= format.size() ? std::string_view{} : format.substr(pos, len);
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The failure text the parse rules prescribe for `x`, or nothing when `x` is
// a valid date.
std::optional<std::string> expectedFailure(std::string_view format, std::string_view x) {
    const std::string head = "parsing time " + quoted(x);
    auto at = [&](std::string_view label, std::size_t rest) {
        return head + " as " + quoted(format) + ": cannot parse " + quoted(x.substr(rest)) +
               " as " + quoted(label);
    };
    auto twoDigits = [&](std::size_t p) {
        return x.size() >= p + 2 && isDigit(x[p]) && isDigit(x[p + 1]);
    };
    const std::string_view yearLabel = labelAt(format, 0, 4);
    const std::string_view monthLabel = labelAt(format, 5, 2);
    const std::string_view dayLabel = labelAt(format, 8, 2);

    if (x.size() < 4 || !isDigit(x[0])) return at(yearLabel, 0);
    if (!isDigit(x[1]) || !isDigit(x[2]) || !isDigit(x[3])) return at(yearLabel, 4);
    const int year = (x[0] - '0') * 1000 + (x[1] - '0') * 100 + (x[2] - '0') * 10 + (x[3] - '0');
    if (x.size() < 5 || x[4] != '-') return at("-", 4);
    if (!twoDigits(5)) return at(monthLabel, 5);
    const int month = (x[5] - '0') * 10 + (x[6] - '0');
    if (month < 1 || month > 12) return head + ": month out of range";
    if (x.size() < 8 || x[7] != '-') return at("-", 7);
    if (!twoDigits(8)) return at(dayLabel, 8);
    const int day = (x[8] - '0') * 10 + (x[9] - '0');
    if (x.size() > 10) return head + ": extra text: " + quoted(x.substr(10));
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int length = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > length) return head + ": day out of range";
    return std::nullopt;
}

void checkAgainstLabel(std::string_view x) {
    const ParsedDate r = parseDate(dateFormatLabel, x);
    if (r.cutoff.has_value() == !r.failure.empty())
        fail("exactly one of cutoff and failure", x, r.failure);

    const std::optional<std::string> want = expectedFailure(dateFormatLabel, x);
    if (r.cutoff) {
        if (x.size() != 10) fail("only ten-byte operands are accepted", x);
        if (want) fail("accepted only when the rules accept", x, "(accepted)", *want);
        if (r.cutoff->nanoseconds != 0) fail("cutoff has no nanoseconds", x);
        if (r.cutoff->seconds % kSecondsPerDay != 0) fail("cutoff is at midnight UTC", x);
        const std::string back = formatDate(civilFromDays(r.cutoff->seconds / kSecondsPerDay));
        if (back != x) fail("the cutoff is the start of the operand's day", x, back, x);
        return;
    }
    const std::string prefix = "parsing time \"" + std::string(x) + "\"";
    if (r.failure.compare(0, prefix.size(), prefix) != 0)
        fail("failure text starts with the quoted operand", x, r.failure, prefix);
    if (!want) fail("a valid date is accepted", x, r.failure, "(accepted)");
    if (r.failure != *want) fail("failure text follows the rules", x, r.failure, *want);
}

void checkOtherFormat(std::string_view format, std::string_view x) {
    const ParsedDate standard = parseDate(dateFormatLabel, x);
    const ParsedDate r = parseDate(format, x);
    if (r.cutoff.has_value() == !r.failure.empty())
        fail("exactly one of cutoff and failure (any format)", x, r.failure);
    if (r.cutoff != standard.cutoff) fail("the format label does not change the outcome", x);
    if (!r.cutoff) {
        const std::optional<std::string> want = expectedFailure(format, x);
        if (!want || r.failure != *want)
            fail("failure text quotes the given format's labels", x, r.failure,
                 want ? *want : "(accepted)");
    }
}

}  // namespace

// The oracle's own calendar is pinned to known instants before any input runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const struct {
        std::int64_t seconds;
        const char* date;
    } known[] = {
        {0, "1970-01-01"},
        {1609459200, "2021-01-01"},
        {951782400, "2000-02-29"},
        {-62162121600, "0000-02-29"},
        {-62167219200, "0000-01-01"},
        {253402214400, "9999-12-31"},
    };
    for (const auto& k : known) {
        const std::string got = formatDate(civilFromDays(k.seconds / kSecondsPerDay));
        if (got != k.date) fail("calendar self-check", k.date, got, k.date);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkAgainstLabel(input);
    if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos)
        checkOtherFormat(input.substr(0, nul), input.substr(nul + 1));
    return 0;
}
