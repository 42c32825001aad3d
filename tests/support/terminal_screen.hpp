#pragma once

// What a terminal of a given width shows after the bytes written to it:
// the model of a line-wrapping terminal that the status line's tests judge
// what stays on the screen by. Printable text goes at the cursor; at the
// last column the cursor waits there, and the next character goes to the
// start of the next row (as terminals with the usual deferred wrap do). A
// character that is not ASCII takes two columns, the most any takes. Carriage
// return, line feed (as a terminal's output processing sends it, to the
// start of the next row) and "erase to the end of the row" (ESC [ K) are
// interpreted; no other control byte is expected and each is shown as "?".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class TerminalScreen {
public:
    explicit TerminalScreen(std::size_t columns);

    void write(std::string_view bytes);

    // The rows written to, blanks at their ends dropped.
    std::vector<std::string> rows() const;
    // The rows joined by line feeds, with no empty rows at the end.
    std::string text() const;

    std::size_t row() const { return row_; }
    // The cursor's column; the last one also while a wrap is pending.
    std::size_t column() const { return column_; }
    // Whether a character has gone to the last column and the next one
    // will wrap.
    bool wrapPending() const { return wrapPending_; }

private:
    void put(std::string_view character, std::size_t width);

    std::size_t columns_;
    std::vector<std::vector<std::string>> cells_;  // a cell: its character's bytes, or empty
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    bool wrapPending_ = false;
};

}  // namespace e2e
