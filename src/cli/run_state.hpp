#pragma once

#include <cstdint>
#include <string>

// What both modes share: the run's settings, set from the command line
// before any walk starts, and the summary line that ends a run.
extern std::string directory;  // the directory to walk
extern std::string filter;     // the date operand as typed
extern std::string format;     // the date form, shown back when the date is wrong

// The directory operand as typed: in JSON mode argv[2], in text mode
// argv[1], each only when there are two operands; "." otherwise.
const char* startOperand(int argc, const char* const* argv, bool json);

// The clock the status line reads, in milliseconds that never go back:
// monotonicMilliseconds. Only the tests' build of the program sets another,
// before main (tests/hooks/stepped_clock.cpp).
extern std::int64_t (*progressClock)();

// "N directories, M files\n".
std::string summaryLine(long long directories, long long files);
