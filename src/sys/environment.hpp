#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The one reader of the program's environment variables. A number is read
// only as plain decimal digits (no sign, blank, suffix or other base) within
// the range its variable states; anything else it is set to, the empty text
// included, is out of range, which the program reports in one error line
// and ends on with status 2 before it writes anything. Reading takes no
// memory and makes no system call, so the fault hook reads its requests
// with it before main; every call is safe from any thread while nothing
// changes the environment.

// A variable that holds a whole number, and the least and the most it may be.
struct NumberVariable {
    const char* name;
    std::uint64_t least;
    std::uint64_t most;
};

// The variable's value: `unset` when it is not set; nothing when it is set
// to anything but a whole number from `least` to `most`.
std::optional<std::uint64_t> readNumber(const NumberVariable& variable, std::uint64_t unset);

// The text variable `name` is set to, or null when it is not set.
const char* readText(const char* name);

// The message of the error line for variable `name` set to a value it does
// not take: the value, and `allowed`, what it takes.
std::string outOfRangeMessage(const char* name, std::string_view allowed);
// The same for a number variable, whose range is what it takes.
std::string outOfRangeMessage(const NumberVariable& variable);
