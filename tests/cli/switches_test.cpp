/*
 * Checks the command-line switch parser, the usage text and the quoting of bad values, all by
 * exact comparison. Argument vectors run through a table: each gets a program name in front, is
 * parsed, and has its outcome and error text compared, plus the JSON setting when the outcome is a
 * run. The quoting table then covers byte sequences that are awkward to pass as arguments,
 * including control characters and malformed UTF-8.
 */
#include "cli/switches.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Outcome = SwitchParse::Outcome;
using namespace std::string_literals;

// Labels a failing row by joining its arguments with spaces inside brackets. An empty argument
// leaves only its separator, so {"", "-j"} prints as "[ -j]".
std::string describe(const std::vector<const char*>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out + "]";
}

// Outcomes are compared through these names so that a failed check prints a word such as "help"
// instead of a raw enum value.
std::string_view outcomeName(Outcome o) {
    switch (o) {
        case Outcome::run: return "run";
        case Outcome::help: return "help";
        case Outcome::error: return "error";
    }
    return "?";
}

struct Row {
    std::vector<const char*> args;  // after the program name
    Outcome outcome;
    bool json;          // checked only for run
    std::string error;  // checked only for error
};

constexpr const char* undefinedX = "flag provided but not defined: -x";
// An empty value after "=" is an error and differs from the bare switch: "-j" turns the setting
// on, while "-j=" and "--j=" both give this message.
constexpr const char* invalidEmpty = R"(invalid boolean value "" for -j: parse error)";

TEST(SwitchParse, ArgumentVectors) {
    // Arguments are read left to right. A later switch overrides an earlier one, and the first
    // help request or error decides the outcome: "-h -x" is help, "-x -h" is an error. Reading
    // stops at the first operand, and a lone "-" and an empty argument both count as operands. The
    // name ends at the first "=", so "-j=1=2" has the value "1=2".
    const Row rows[] = {
        {{}, Outcome::run, false, ""},
        {{"-j"}, Outcome::run, true, ""},
        {{"--j"}, Outcome::run, true, ""},
        {{"-j=1"}, Outcome::run, true, ""},
        {{"-j=t"}, Outcome::run, true, ""},
        {{"-j=T"}, Outcome::run, true, ""},
        {{"-j=true"}, Outcome::run, true, ""},
        {{"-j=True"}, Outcome::run, true, ""},
        {{"--j=TRUE"}, Outcome::run, true, ""},
        {{"-j", "-j=0"}, Outcome::run, false, ""},
        {{"-j", "-j=f"}, Outcome::run, false, ""},
        {{"-j", "-j=F"}, Outcome::run, false, ""},
        {{"-j", "-j=false"}, Outcome::run, false, ""},
        {{"-j", "-j=False"}, Outcome::run, false, ""},
        {{"-j", "--j=FALSE"}, Outcome::run, false, ""},
        {{"-j=0", "--j"}, Outcome::run, true, ""},
        {{"-j=false", "dir", "2021-01-01"}, Outcome::run, false, ""},
        // The next argument is never taken as a value; it is an operand.
        {{"-j", "false"}, Outcome::run, true, ""},
        {{"-j", "false", "-x"}, Outcome::run, true, ""},
        // Switches after the first operand are not read.
        {{"dir", "-j"}, Outcome::run, false, ""},
        {{"dir", "-x"}, Outcome::run, false, ""},
        {{"--", "-j"}, Outcome::run, false, ""},
        {{"-j", "--", "-x"}, Outcome::run, true, ""},
        {{"-", "-j"}, Outcome::run, false, ""},
        {{"", "-j"}, Outcome::run, false, ""},
        {{"-j", "", "-x"}, Outcome::run, true, ""},
        // Help, with or without a value, whatever came before.
        {{"-h"}, Outcome::help, false, ""},
        {{"-help"}, Outcome::help, false, ""},
        {{"--h"}, Outcome::help, false, ""},
        {{"--help"}, Outcome::help, false, ""},
        {{"-h=1"}, Outcome::help, false, ""},
        {{"--help="}, Outcome::help, false, ""},
        {{"-help=no"}, Outcome::help, false, ""},
        {{"-j", "-h"}, Outcome::help, false, ""},
        {{"-h", "-x"}, Outcome::help, false, ""},
        // Undefined names: reported with one hyphen, without the value.
        {{"-x"}, Outcome::error, false, undefinedX},
        {{"--x"}, Outcome::error, false, undefinedX},
        {{"-x=1"}, Outcome::error, false, undefinedX},
        {{"--x=1"}, Outcome::error, false, undefinedX},
        {{"-x="}, Outcome::error, false, undefinedX},
        {{"-J"}, Outcome::error, false, "flag provided but not defined: -J"},
        {{"-jj"}, Outcome::error, false, "flag provided but not defined: -jj"},
        {{"-H"}, Outcome::error, false, "flag provided but not defined: -H"},
        {{"-HELP"}, Outcome::error, false, "flag provided but not defined: -HELP"},
        {{"-hh"}, Outcome::error, false, "flag provided but not defined: -hh"},
        {{"-j-=1"}, Outcome::error, false, "flag provided but not defined: -j-"},
        {{"-j", "-x"}, Outcome::error, false, undefinedX},
        {{"-x", "-h"}, Outcome::error, false, undefinedX},
        // Values outside the twelve texts, quoted.
        {{"-j=maybe"},
         Outcome::error,
         false,
         R"(invalid boolean value "maybe" for -j: parse error)"},
        {{"-j="}, Outcome::error, false, invalidEmpty},
        {{"--j="}, Outcome::error, false, invalidEmpty},
        {{"--j=yes"}, Outcome::error, false, R"(invalid boolean value "yes" for -j: parse error)"},
        {{"-j=tRUE"}, Outcome::error, false, R"(invalid boolean value "tRUE" for -j: parse error)"},
        {{"--j=off"}, Outcome::error, false, R"(invalid boolean value "off" for -j: parse error)"},
        {{"-j=1=2"}, Outcome::error, false, R"(invalid boolean value "1=2" for -j: parse error)"},
        {{"-j= true"},
         Outcome::error,
         false,
         R"(invalid boolean value " true" for -j: parse error)"},
        {{"-j=a\"b\\\n"},
         Outcome::error,
         false,
         R"(invalid boolean value "a\"b\\\n" for -j: parse error)"},
        {{"-j", "-j=no"},
         Outcome::error,
         false,
         R"(invalid boolean value "no" for -j: parse error)"},
        // Syntax errors quote the argument exactly as typed.
        {{"---j"}, Outcome::error, false, "bad flag syntax: ---j"},
        {{"-=1"}, Outcome::error, false, "bad flag syntax: -=1"},
        {{"--=x"}, Outcome::error, false, "bad flag syntax: --=x"},
        {{"-="}, Outcome::error, false, "bad flag syntax: -="},
        {{"---"}, Outcome::error, false, "bad flag syntax: ---"},
        {{"-j", "---j", "-h"}, Outcome::error, false, "bad flag syntax: ---j"},
    };
    for (const Row& row : rows) {
        // The parser expects the program name in slot 0. No null pointer is appended, so the count
        // passed below is the only bound on what may be read.
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const SwitchParse got = parseSwitches(static_cast<int>(argv.size()), argv.data());
        const std::string name = describe(row.args);
        EXPECT_EQ(outcomeName(got.outcome), outcomeName(row.outcome)) << name;
        // The setting matters only when the program goes on to run. The row "-j -h" lists false
        // although "-j" came first, so comparing it for help would demand more than the test means
        // to.
        if (row.outcome == Outcome::run) {
            EXPECT_EQ(got.json, row.json) << name;
        }
        // Compared for each row, whatever its outcome: run and help rows hold an empty string, so
        // those outcomes must leave the error empty too.
        EXPECT_EQ(got.error, row.error) << name;
    }
}

TEST(SwitchParse, ReadsNothingPastArgc) {
    // argv[argc] is conventionally a null pointer; arguments past it are not looked at.
    const char* argv[] = {"prog", "-j", nullptr, "-x"};
    const SwitchParse got = parseSwitches(2, argv);
    EXPECT_EQ(got.outcome, Outcome::run);
    EXPECT_TRUE(got.json);
    // A count of zero means that not even a program name is present, and it still has to give a
    // plain run. With a count of one, only the name is seen, so the "-j" after it has no effect.
    EXPECT_EQ(parseSwitches(0, argv).outcome, Outcome::run);
    EXPECT_FALSE(parseSwitches(1, argv).json);
}

// The program name goes in as given, with no fallback for an empty one. The gap before the
// description is a tab, not spaces.
TEST(SwitchParse, UsageTextIsExact) {
    EXPECT_EQ(usageText("bin/x"), "Usage of bin/x:\n  -j\tOutput as JSON file\n");
    EXPECT_EQ(usageText(""), "Usage of :\n  -j\tOutput as JSON file\n");
}

TEST(QuoteValue, EscapesExactlyTheNonPrintable) {
    const struct {
        // A std::string, so that the row built with the s suffix really holds one zero byte.
        // Without the suffix it would be empty and repeat the first row.
        std::string in;
        // Raw literals show escapes as the quoted text spells them. Rows whose output keeps UTF-8
        // bytes need ordinary literals, because \x is not interpreted in a raw one. The euro row
        // mixes both: three real bytes, then the cut-off e2 82 spelled out as \xe2\x82.
        std::string out;
    } rows[] = {
        {"", R"("")"},
        {"plain text ~!", R"("plain text ~!")"},
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\0"s, R"("\x00")"},
        {"\x01\x1b\x1f", R"("\x01\x1b\x1f")"},
        {"\x7f", R"("\u007f")"},                       // DEL is not below 0x20: the general form
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // é
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
        {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},          // U+4E2D
        {"\xcc\x81", "\"\xcc\x81\""},                  // U+0301, a mark
        {"\xc2\x85", R"("\u0085")"},                   // C1 control
        {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
        {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen
        {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space
        {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
        {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space
        {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
        {"\xef\xbf\xbf", R"("\uffff")"},               // noncharacter
        {"\xcd\xb8", R"("\u0378")"},                   // unassigned
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
        // Malformed UTF-8: each offending byte alone, then decoding resumes.
        {"\xff", R"("\xff")"},
        {"\x80", R"("\x80")"},
        {"\xc3", R"("\xc3")"},
        {"\xc3x", R"("\xc3x")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong
        {"\xc1\xbf", R"("\xc1\xbf")"},
        {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong
        {"\xe0\xa0", R"("\xe0\xa0")"},                  // truncated
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xed\x9f\xbf", R"("\ud7ff")"},                // last before surrogates (unassigned)
        {"\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},  // overlong
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
        {"\xe2\x82\xac\xe2\x82", "\"\xe2\x82\xac\\xe2\\x82\""},  // € then a cut-off sequence
        {"\xe2\x28\xa1", R"("\xe2(\xa1")"},
    };
    for (const auto& row : rows) {
        // The input is printed through gtest's own formatter, since many rows hold bytes that
        // would be unreadable in a failure message.
        EXPECT_EQ(quoteValue(row.in), row.out) << "input " << ::testing::PrintToString(row.in);
    }
}

}  // namespace
