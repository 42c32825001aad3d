#pragma once

class Output;

// JSON mode: walks the directory operand (argv[2], or "." without one),
// writes its whole hierarchy to "output.json" in the working directory and
// prints the summary line. The file is opened only after the walk has
// completed, so a run in the listed directory lists the previous document,
// not the one being written. Returns the exit status: 1 when an error line
// was written during the run, the document's own failures included.
int runJson(int argc, const char* const* argv, Output& out);
