#pragma once

class Output;

// Text mode: takes the directory and date operands from argv[1] and argv[2]
// (only when both are there), prints the tree of entries modified on or
// after that UTC day and the summary line. Returns the exit status.
int runText(int argc, const char* const* argv, Output& out);
