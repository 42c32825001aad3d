/*
 * Writes lines to a descriptor, each at once on a terminal, otherwise gathered until 64 KiB are
 * pending; a shorter rest goes out only through flush().
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>

#include "error_logger.hpp"
#include "error_text.hpp"

namespace {
constexpr std::size_t blockSize = 64 * 1024;
}

Output::Output(int fd, bool terminal, Logger& logger)
    : fd_(fd), terminal_(terminal), logger_(logger) {
    if (!terminal_) pending_.reserve(blockSize + 4096);
}

void Output::line(std::string_view text) {
    if (terminal_) {
        writeAll(text);
        return;
    }
    pending_.append(text);
    if (pending_.size() >= blockSize) flush();
}

void Output::flush() {
    if (pending_.empty()) return;
    writeAll(pending_);
    pending_.clear();
}

void Output::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO is reported for it.
            const int code = n < 0 ? errno : EIO;
            pending_.clear();
            logger_.fatal({Failure{"write standard output: " + errorText(code)}});
        }
        // A write may take only part: with 65,536 of 70,000 bytes taken, 4,464 remain for the next
        // pass.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}
