/*
 * Checks the date operand parser against exact results: a table of rejected operands with their
 * full messages, a table of accepted ones with their epoch seconds, and a walk through whole
 * years. Rejected rows keep short placeholders for the format labels, which a helper expands just
 * before the comparison. The messages are compared byte for byte, so they also pin the order in
 * which the parser makes its checks and the text it says remains.
 */
#include "cli/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// Expands {F}, {Y}, {M} and {D} to the standard label and its element labels.
std::string withLabels(std::string_view pattern) {
    // A placeholder is exactly three bytes, so i advances by 2 here and by 1 in the loop header.
    // The continue statements act on the for loop, not the switch. A brace group with another
    // letter leaves the switch and is copied through byte by byte, as is the rest of the pattern.
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}') {
            switch (pattern[i + 1]) {
                case 'F':
                    out += "2006-01-02";
                    i += 2;
                    continue;
                case 'Y':
                    out += "2006";
                    i += 2;
                    continue;
                case 'M':
                    out += "01";
                    i += 2;
                    continue;
                case 'D':
                    out += "02";
                    i += 2;
                    continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

// Both members are std::string rather than C strings because one row has a zero byte in the middle
// of its operand and message. Such a row needs the s suffix on its literals, or the text would end
// at that byte.
struct Rejected {
    std::string operand;
    std::string message;  // with {F}/{Y}/{M}/{D} placeholders
};

TEST(DateParse, RejectedOperandsReportTheFirstFailingTest) {
    // The rows fix an order of checks. The month's range is tested as soon as its two digits are
    // read, so "2021-13" reports the month and not the missing "-". The day's range comes last,
    // after trailing text. A failed year shows the whole operand if it is shorter than four bytes
    // or starts with a non-digit; otherwise four bytes are consumed first, so "202-01-01" leaves
    // "01-01" and "2a21-01-01" leaves "-01-01".
    const Rejected rows[] = {
        // Element failures and the remaining text at the point of failure.
        {"", R"(parsing time "" as "{F}": cannot parse "" as "{Y}")"},
        {"2021", R"(parsing time "2021" as "{F}": cannot parse "" as "-")"},
        {"2021-1-01", R"(parsing time "2021-1-01" as "{F}": cannot parse "1-01" as "{M}")"},
        {"abcd-01-01", R"(parsing time "abcd-01-01" as "{F}": cannot parse "abcd-01-01" as "{Y}")"},
        {"2021/01/01", R"(parsing time "2021/01/01" as "{F}": cannot parse "/01/01" as "-")"},
        {" 2021-01-01",
         R"(parsing time " 2021-01-01" as "{F}": cannot parse " 2021-01-01" as "{Y}")"},
        {"+999-01-01", R"(parsing time "+999-01-01" as "{F}": cannot parse "+999-01-01" as "{Y}")"},
        {"-999-01-01", R"(parsing time "-999-01-01" as "{F}": cannot parse "-999-01-01" as "{Y}")"},
        {"2a21-01-01", R"(parsing time "2a21-01-01" as "{F}": cannot parse "-01-01" as "{Y}")"},
        {"202a", R"(parsing time "202a" as "{F}": cannot parse "" as "{Y}")"},
        {"202-01-01", R"(parsing time "202-01-01" as "{F}": cannot parse "01-01" as "{Y}")"},
        {"202", R"(parsing time "202" as "{F}": cannot parse "202" as "{Y}")"},
        {"20210101", R"(parsing time "20210101" as "{F}": cannot parse "0101" as "-")"},
        {"2021-01", R"(parsing time "2021-01" as "{F}": cannot parse "" as "-")"},
        {"2021-01/01", R"(parsing time "2021-01/01" as "{F}": cannot parse "/01" as "-")"},
        {"2021-", R"(parsing time "2021-" as "{F}": cannot parse "" as "{M}")"},
        {"2021-0a-01", R"(parsing time "2021-0a-01" as "{F}": cannot parse "0a-01" as "{M}")"},
        {"2021-01-", R"(parsing time "2021-01-" as "{F}": cannot parse "" as "{D}")"},
        {"2021-01-1", R"(parsing time "2021-01-1" as "{F}": cannot parse "1" as "{D}")"},
        {"2021-01-1x", R"(parsing time "2021-01-1x" as "{F}": cannot parse "1x" as "{D}")"},
        // Range failures carry no element part.
        {"2021-13-01", R"(parsing time "2021-13-01": month out of range)"},
        {"2021-00-10", R"(parsing time "2021-00-10": month out of range)"},
        {"2021-99-99", R"(parsing time "2021-99-99": month out of range)"},
        {"2021-13-aa", R"(parsing time "2021-13-aa": month out of range)"},
        {"2021-13", R"(parsing time "2021-13": month out of range)"},
        {"2021-02-30", R"(parsing time "2021-02-30": day out of range)"},
        {"2021-01-00", R"(parsing time "2021-01-00": day out of range)"},
        {"2021-01-32", R"(parsing time "2021-01-32": day out of range)"},
        {"2021-04-31", R"(parsing time "2021-04-31": day out of range)"},
        {"2021-02-29", R"(parsing time "2021-02-29": day out of range)"},
        {"1900-02-29", R"(parsing time "1900-02-29": day out of range)"},
        {"2100-02-29", R"(parsing time "2100-02-29": day out of range)"},
        // Trailing bytes are reported before the day's range.
        {"2021-01-01x", R"(parsing time "2021-01-01x": extra text: "x")"},
        {"2021-01-01 ", R"(parsing time "2021-01-01 ": extra text: " ")"},
        {"2021-01-01\n", "parsing time \"2021-01-01\n\": extra text: \"\n\""},
        {"2021-02-30x", R"(parsing time "2021-02-30x": extra text: "x")"},
        {"2021-01-01T00:00", R"(parsing time "2021-01-01T00:00": extra text: "T00:00")"},
        // The operand is copied into the text exactly, nothing escaped.
        {"\"\\\x01\xff",
         "parsing time \"\"\\\x01\xff\" as \"{F}\": cannot parse \"\"\\\x01\xff\" as \"{Y}\""},
        {"2021-01-01\"\\", "parsing time \"2021-01-01\"\\\": extra text: \"\"\\\""},
        {"2021\0-01-01"s,
         "parsing time \"2021\0-01-01\" as \"{F}\": cannot parse \"\0-01-01\" as \"-\""s},
    };
    for (const auto& row : rows) {
        const ParsedDate got = parseDate(dateFormatLabel, row.operand);
        EXPECT_FALSE(got.cutoff.has_value()) << "operand [" << row.operand << "]";
        // The expected labels are spelled out in withLabels rather than taken from
        // dateFormatLabel, so changing that constant makes the rows with label placeholders fail.
        EXPECT_EQ(got.failure, withLabels(row.message)) << "operand [" << row.operand << "]";
    }
}

// Seconds count from 1970-01-01 and go negative before it: 1969-12-31 is -86400. Leap rules run
// back unchanged to year 0, which is a leap year: 0000-01-01 and 0001-01-01 lie 31622400 s apart,
// which is 366 days of 86400 s.
TEST(DateParse, AcceptedOperandsGiveStartOfUtcDay) {
    const struct {
        std::string_view operand;
        std::int64_t seconds;
    } rows[] = {
        {"1970-01-01", 0},
        {"1969-12-31", -86400},
        {"2021-01-01", 1609459200},
        {"2021-12-31", 1640908800},
        {"2000-02-29", 951782400},
        {"2024-02-29", 1709164800},
        {"2100-03-01", 4107542400},
        {"1600-02-29", -11670998400},
        {"0001-01-01", -62135596800},
        {"0000-01-01", -62167219200},
        {"0000-02-29", -62162121600},
        {"9999-12-31", 253402214400},
    };
    for (const auto& row : rows) {
        const ParsedDate got = parseDate(dateFormatLabel, row.operand);
        // This must be an ASSERT, since the next line dereferences the optional. It ends the test
        // at the first operand that is wrongly refused, and prints the parser's own message.
        ASSERT_TRUE(got.cutoff.has_value()) << "operand [" << row.operand << "]: " << got.failure;
        EXPECT_EQ(*got.cutoff, (Instant{row.seconds, 0})) << "operand [" << row.operand << "]";
        EXPECT_EQ(got.failure, "") << "operand [" << row.operand << "]";
    }
}

TEST(DateParse, EveryDayOfALeapAndACommonYearIsConsecutive) {
    // Walks each accepted day of the year and checks that the next one is
    // exactly 86400 s later and that the first day past each month fails.
    const int monthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                  {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
    // One year for each leap rule: 2023 is common, 2024 is divisible by 4, 1900 is common as a
    // century, and 0000 is leap because it is divisible by 400.
    for (const char* year : {"2023", "2024", "0000", "1900"}) {
        const int y = std::stoi(year);
        const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
        // Starts empty for each year, so January 1 has nothing to be compared with and the step
        // from one listed year to the next is not checked.
        std::optional<Instant> previous;
        for (int m = 1; m <= 12; ++m) {
            // The bool picks the table row, 0 for common and 1 for leap. The extra 1 adds the day
            // just past the month's end, such as 02-30 in 2024, which has to be refused.
            for (int d = 1; d <= monthDays[leap][m - 1] + 1; ++d) {
                char operand[16];
                std::snprintf(operand, sizeof operand, "%s-%02d-%02d", year, m, d);
                const ParsedDate got = parseDate(dateFormatLabel, operand);
                if (d > monthDays[leap][m - 1]) {
                    EXPECT_EQ(got.failure,
                              "parsing time \"" + std::string(operand) + "\": day out of range")
                        << "operand [" << operand << "]";
                    // Leaves previous at the last valid day, so March 1 is compared with February
                    // 28 or 29 across the refused date.
                    continue;
                }
                ASSERT_TRUE(got.cutoff.has_value())
                    << "operand [" << operand << "]: " << got.failure;
                if (previous) {
                    EXPECT_EQ(got.cutoff->seconds - previous->seconds, 86400)
                        << "operand [" << operand << "]";
                }
                previous = got.cutoff;
            }
        }
    }
}

// Uses a format other than the standard one, so labels fixed in the parser would show up. The
// quoted label has to be the matching piece of the format passed in: "MM" for the month, where the
// other tests expect "01".
TEST(DateParse, ElementLabelsComeFromTheGivenFormat) {
    EXPECT_EQ(parseDate("YYYY-MM-DD", "2021-1-01").failure,
              R"(parsing time "2021-1-01" as "YYYY-MM-DD": cannot parse "1-01" as "MM")");
    EXPECT_EQ(parseDate("YYYY-MM-DD", "x").failure,
              R"(parsing time "x" as "YYYY-MM-DD": cannot parse "x" as "YYYY")");
    EXPECT_EQ(parseDate("YYYY-MM-DD", "2021-01-").failure,
              R"(parsing time "2021-01-" as "YYYY-MM-DD": cannot parse "" as "DD")");
}

}  // namespace
