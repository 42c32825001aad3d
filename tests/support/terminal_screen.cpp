/*
 * Plays bytes onto a grid of cells that gains a row whenever the cursor moves below the last one.
 * write() cuts the bytes into controls, which move the cursor or clear cells, and characters,
 * which put() places and wraps. Both share the cursor and wrapPending_, and keep row_ a valid
 * index into cells_. rows() and text() read the grid back without changing it.
 */
#include "support/terminal_screen.hpp"

namespace e2e {
namespace {

// The second column of a wide character.
const std::string secondHalf(1, '\0');

}  // namespace

TerminalScreen::TerminalScreen(std::size_t columns) : columns_(columns), cells_(1) {
    cells_[0].resize(columns_);
}

void TerminalScreen::write(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c == '\r') {
            column_ = 0;
            wrapPending_ = false;
            ++at;
        } else if (c == '\n') {
            column_ = 0;
            wrapPending_ = false;
            if (++row_ == cells_.size()) cells_.emplace_back(columns_);
            ++at;
        } else if (bytes.substr(at, 3) == "\x1b[K") {
            // Matched ahead of the control test below, which would otherwise turn the ESC into
            // "?".
            for (std::size_t i = column_; i < columns_; ++i) cells_[row_][i].clear();
            wrapPending_ = false;
            at += 3;
        } else if (c < 0x20 || c == 0x7f) {
            put("?", 1);
            ++at;
        } else {
            std::size_t length = 1;
            // Gathers the UTF-8 continuation bytes (10xxxxxx) after the first byte, so a character
            // has to arrive whole within one call.
            while (at + length < bytes.size() &&
                   (static_cast<unsigned char>(bytes[at + length]) & 0xc0) == 0x80)
                ++length;
            put(bytes.substr(at, length), c < 0x80 ? 1 : 2);
            at += length;
        }
    }
}

void TerminalScreen::put(std::string_view character, std::size_t width) {
    if (columns_ == 0) return;
    // A wide character needs both columns on one row: at column 79 of 80, 79 + 2 > 80 sends it to
    // the next row.
    if (wrapPending_ || column_ + width > columns_) {
        column_ = 0;
        wrapPending_ = false;
        if (++row_ == cells_.size()) cells_.emplace_back(columns_);
    }
    if (width > columns_) return;  // cannot be shown at all
    cells_[row_][column_] = std::string(character);
    for (std::size_t i = 1; i < width; ++i) cells_[row_][column_ + i] = secondHalf;
    if (column_ + width == columns_) {
        column_ = columns_ - 1;
        wrapPending_ = true;
    } else {
        column_ += width;
    }
}

std::vector<std::string> TerminalScreen::rows() const {
    std::vector<std::string> rows;
    for (const std::vector<std::string>& cells : cells_) {
        std::string text;
        std::size_t blanks = 0;
        for (const std::string& cell : cells) {
            if (cell == secondHalf) continue;
            if (cell.empty()) {
                // Blanks are held back until a character follows, so those at the end are dropped;
                // a written space is a non-empty cell and stays.
                ++blanks;
                continue;
            }
            text.append(blanks, ' ');
            blanks = 0;
            text += cell;
        }
        rows.push_back(text);
    }
    return rows;
}

std::string TerminalScreen::text() const {
    std::vector<std::string> all = rows();
    while (!all.empty() && all.back().empty()) all.pop_back();
    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) text += '\n';
        text += all[i];
    }
    return text;
}

}  // namespace e2e
