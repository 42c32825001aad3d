/*
 * Copies bytes in unbroken runs and puts "?" where a terminal must not receive them; appendShown
 * chooses between that and a plain copy.
 */
#include "base/terminal_safe.hpp"

#include "base/printable.hpp"
#include "base/utf8.hpp"

void appendTerminalSafe(std::string& out, std::string_view bytes) {
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b < 0x7f) {
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = utf8SequenceLength(bytes.substr(i), &c);
        if (length != 0 && isPrintable(c)) {
            i += length;
            continue;
        }
        out.append(bytes.substr(runStart, i - runStart));
        out.push_back('?');
        // A malformed byte is skipped alone, so the next one is tried as a fresh start; U+202E is
        // skipped whole, its three bytes giving one "?".
        i += length == 0 ? 1 : length;
        runStart = i;
    }
    out.append(bytes.substr(runStart));
}

void appendShown(std::string& out, std::string_view bytes, bool terminal) {
    if (terminal) {
        appendTerminalSafe(out, bytes);
    } else {
        out.append(bytes);
    }
}
