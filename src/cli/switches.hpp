#pragma once

#include <string>
#include <string_view>

struct SwitchParse {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::run;
    bool json = false;  // the -j setting after parsing (meaningful for run)
    std::string error;  // for error: the error line's text, without line feed
};

// Reads the switches from argv[1] on, stopping at the first operand, at "--",
// at a lone "-" or empty argument, at a request for help or at the first bad
// argument. Only -j is defined; -h and -help ask for help.
SwitchParse parseSwitches(int argc, const char* const* argv);

// The two usage lines, each ending in a line feed:
// "Usage of <program>:\n" and "  -j\tOutput as JSON file\n".
std::string usageText(std::string_view program);

// `value` between double quotes, with quotes, backslashes, control bytes,
// malformed UTF-8 and non-printable characters escaped so that the result is
// printable ASCII plus the printable non-ASCII characters of the input.
std::string quoteValue(std::string_view value);
