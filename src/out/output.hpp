#pragma once

#include <string>
#include <string_view>

class ByteSink;
class Logger;

// Standard output, a line at a time, into the sink it is handed. On a terminal each line is written
// as it is produced, in one write. Elsewhere lines are gathered and written in large blocks; the
// logger drains them before every error line (see Logger::beforeWrite) and main drains them before
// the process ends, so the two streams keep their relative order.
//
// A failed write is fatal: one "write standard output: ..." error line and
// exit status 1. Pending bytes are dropped first, so that report cannot
// recurse into another write.
class Output {
public:
    // Registers itself as the logger's drain hook for its whole lifetime.
    Output(ByteSink& sink, bool terminal, Logger& logger);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool terminal() const { return terminal_; }

    // Makes room for a block of lines now, so that the lines that follow
    // allocate nothing until a block is full (line() does it with its first
    // line otherwise).
    void reserve();
    // Appends one complete line, line feed included.
    void line(std::string_view text);
    // Writes every pending byte.
    void flush();

private:
    void write(std::string_view bytes);

    ByteSink& sink_;
    bool terminal_;
    Logger& logger_;
    std::string pending_;
};
