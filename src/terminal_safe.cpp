/*
 * Copies unchanged stretches in one append each, so only a replaced control breaks the run.
 */
#include "terminal_safe.hpp"

void appendTerminalSafe(std::string& out, std::string_view bytes) {
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t width = 0;
        if (b < 0x20 || b == 0x7f) {
            width = 1;
        } else if (b == 0xc2 && i + 1 < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next >= 0x80 && next <= 0x9f) width = 2;
        }
        if (width == 0) continue;
        out.append(bytes.substr(runStart, i - runStart));
        out.push_back('?');
        // The loop's own ++i adds the last step: for c2 85 at 4, `i` becomes 5 and the run
        // restarts at 6.
        i += width - 1;
        runStart = i + 1;
    }
    out.append(bytes.substr(runStart));
}
