#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

// The place in the source that issued an emission. `current()` used as a
// default argument captures the caller's file and line; the builtins it
// relies on are provided by both g++ and clang.
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE()) {
        return SourceLocation{file, line};
    }
    const char* file;  // as the compiler was given it; may hold directories
    unsigned line;
};

// A failure operand: its text is written as the failure's message, and it
// is set apart from neighbouring operands by a blank in the print form.
struct Failure {
    std::string text;
};

// A line drawn on the logger's terminal that must not mix with error
// lines (see progress.hpp).
class StatusLine {
public:
    // Erases it before an error line is written.
    virtual void hide() = 0;
    // Draws it again after that line, where hide() erased it.
    virtual void show() = 0;

protected:
    ~StatusLine() = default;
};

// Writes error lines. Every call but immediate() is the main thread's.
// Each line is the prefix, the header fields (local
// date "YYYY/MM/DD ", local time "hh:mm:ss ", short source location
// "file.cpp:LINE: "), the message and a line feed, built in memory and
// handed to the descriptor in one write. The line is one line whatever the
// message quotes: a line feed inside it is written as \n, the two
// characters. A failure to write is ignored.
class Logger {
public:
    enum Header : unsigned { date = 1, time = 2, shortFile = 4 };

    // A string operand or a failure operand.
    class Operand {
    public:
        Operand(std::string_view text) : text_(text), isString_(true) {}
        Operand(const char* text) : text_(text), isString_(true) {}
        Operand(const std::string& text) : text_(text), isString_(true) {}
        Operand(const Failure& failure) : text_(failure.text), isString_(false) {}

    private:
        friend class Logger;
        std::string_view text_;
        bool isString_;
    };
    using Operands = std::initializer_list<Operand>;

    // `terminal`: the descriptor is a terminal, so message bytes that could
    // drive it are shown as "?" (see terminal_safe.hpp).
    Logger(int fd, std::string prefix, unsigned headers, bool terminal);
    // A logger that writes nowhere: what ErrorLogger is until main sets it up.
    Logger() : Logger(-1, "", 0, false) {}

    // The run's logger: standard error, prefix "ERROR: ", date, time and
    // short source location, the terminal rule when standard error is one.
    static Logger standardError();

    // Print form: operands one after the other, a blank only between two
    // neighbours of which neither is a string.
    void print(Operands operands, SourceLocation where = SourceLocation::current());
    // Line form: a blank between every two operands, a line feed after the last.
    void line(Operands operands, SourceLocation where = SourceLocation::current());
    // The line "cannot allocate memory", made and written with no memory
    // and throwing nothing: the report of a failed allocation, after which
    // the status line is not drawn again.
    void outOfMemory(SourceLocation where = SourceLocation::current());
    // Print form, then the process ends at once with exit status 1.
    [[noreturn]] void fatal(Operands operands, SourceLocation where = SourceLocation::current());
    // The line of `message` (no line feed of its own), made on the stack
    // and handed to the descriptor in one write at once: no drain hook, no
    // status line, not counted, so it touches nothing another thread may
    // be using. Safe from any thread once the logger is set up (the one
    // call here that is); the line a thread writes as the process is about
    // to end of a signal, ahead of anything the main thread has pending.
    void immediate(std::string_view message,
                   SourceLocation where = SourceLocation::current()) const;

    // Runs before every line is written: standard output drains its
    // pending bytes there, so both streams keep their relative order. An
    // empty hook removes it; the owner of the hook removes it before the
    // hook's target goes (Output does so in its destructor).
    void beforeWrite(std::function<void()> hook) { beforeWrite_ = std::move(hook); }

    // Hidden around every line written from now on, and not drawn again
    // after a fatal one; null removes it. Its owner removes it before it goes.
    void statusLine(StatusLine* line) { statusLine_ = line; }

    // Writes `text` as it is, in one write, with no header and not counted
    // as an error line: the switch parser's usage text and its errors.
    void bare(std::string_view text);

    // Whether the descriptor is a terminal.
    bool terminal() const { return terminal_; }

    // Number of error lines emitted so far.
    std::int64_t linesWritten() const { return lines_; }

private:
    // Room for the prefix and the header fields.
    static constexpr std::size_t headerRoom = 160;
    // Writes the prefix and the header fields into `out` (at most `size`
    // bytes); returns how many.
    std::size_t header(char* out, std::size_t size, SourceLocation where) const;
    // Makes the line in memory and writes it; when no memory can be had for
    // the line, makes it on the stack, its message cut at 512 bytes.
    void emit(std::string_view message, SourceLocation where, bool last = false);
    void writeWithoutMemory(std::string_view head, std::string_view message) const;
    std::string printed(Operands operands) const;

    int fd_;
    std::string prefix_;
    unsigned headers_;
    bool terminal_;
    std::function<void()> beforeWrite_;
    StatusLine* statusLine_ = nullptr;
    std::int64_t lines_ = 0;
};

// The one logger of the run, set up by main before anything else.
extern Logger ErrorLogger;
