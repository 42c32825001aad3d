/*
 * Gathers lines into blocks for a sink, or passes each straight on for a terminal; flush() or the
 * logger's hook sends a shorter rest.
 */
#include "out/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/error_logger.hpp"
#include "base/error_text.hpp"
#include "out/byte_sink.hpp"

namespace {
constexpr std::size_t blockSize = 64 * 1024;
}

Output::Output(ByteSink& sink, bool terminal, Logger& logger)
    : sink_(sink), terminal_(terminal), logger_(logger) {
    logger_.beforeWrite([this] { flush(); });
}

// The hook holds `this`, so it must not outlive the object; bytes still pending are not written
// here.
Output::~Output() { logger_.beforeWrite(nullptr); }

void Output::line(std::string_view text) {
    if (terminal_) {
        write(text);
        return;
    }
    reserve();
    pending_.append(text);
    // Tested after the append, so no line is split between blocks: 65,530 bytes pending and a
    // 10-byte line go out as 65,540.
    if (pending_.size() >= blockSize) flush();
}

void Output::reserve() {
    // Not in the constructor: main makes this object before it can report
    // a failed allocation.
    if (!terminal_ && pending_.capacity() < blockSize) pending_.reserve(blockSize + 4096);
}

void Output::flush() {
    if (pending_.empty()) return;
    write(pending_);
    pending_.clear();
}

void Output::write(std::string_view bytes) {
    if (const int code = sink_.write(bytes); code != 0) {
        pending_.clear();
        logger_.fatal({Failure{"write standard output: " + errorText(code)}});
    }
}
