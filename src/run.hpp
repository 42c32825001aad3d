#pragma once

#include <string>

class Output;

// The run's settings, set from the command line before any walk starts.
extern std::string directory;  // the directory to walk
extern std::string filter;     // the date operand as typed
extern std::string format;     // the date form, shown back when the date is wrong

// Text mode: takes the directory and date operands from argv[1] and argv[2]
// (only when both are there), prints the tree of entries modified on or
// after that UTC day and the summary line. Returns the exit status.
int runText(int argc, const char* const* argv, Output& out);

// "N directories, M files\n".
std::string summaryLine(long long directories, long long files);
