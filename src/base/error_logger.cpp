#include "base/error_logger.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/error_text.hpp"
#include "base/exit_status.hpp"
#include "base/terminal_safe.hpp"
#include "sys/system_calls.hpp"

Logger ErrorLogger;

namespace {

std::string_view baseName(const char* file) {
    std::string_view name = file ? file : "";
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    return name;
}

// The message with each line feed in it (a date operand's, a file name's)
// as \n, so that only the one the line ends with is one; on a terminal
// such a feed is a "?" like every other control.
void appendOnOneLine(std::string& out, std::string_view message, bool terminal) {
    if (terminal) {
        appendTerminalSafe(out, message);
        return;
    }
    for (std::size_t feed = message.find('\n'); feed != std::string_view::npos;
         feed = message.find('\n')) {
        out.append(message.substr(0, feed));
        out.append("\\n");
        message.remove_prefix(feed + 1);
    }
    out.append(message);
}

}  // namespace

Logger::Logger(int fd, std::string prefix, unsigned headers, bool terminal)
    : fd_(fd), prefix_(std::move(prefix)), headers_(headers), terminal_(terminal) {}

Logger Logger::standardError() {
    return Logger(STDERR_FILENO, "ERROR: ", date | time | shortFile, isTerminal(STDERR_FILENO));
}

std::size_t Logger::header(char* out, std::size_t size, SourceLocation where) const {
    // The clock is read before anything else is done.
    const struct timespec now = wallClock();
    struct tm local {};
    localtime_r(&now.tv_sec, &local);

    std::size_t used = 0;
    const auto append = [&](std::string_view text) {
        // Text is clipped to the room left, so used never passes size and the subtraction cannot
        // wrap.
        const std::size_t n = text.size() < size - used ? text.size() : size - used;
        text.copy(out + used, n);
        used += n;
    };
    const auto digits = [&](long value, int width) {
        char buffer[24];
        // Pads with zeros up to the width: 7 at width 2 gives "07", while width 1 leaves a number
        // as it is.
        const int n = std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
        append(std::string_view(buffer, static_cast<std::size_t>(n)));
    };
    append(prefix_);
    if (headers_ & date) {
        digits(local.tm_year + 1900L, 4);
        append("/");
        digits(local.tm_mon + 1, 2);
        append("/");
        digits(local.tm_mday, 2);
        append(" ");
    }
    if (headers_ & time) {
        digits(local.tm_hour, 2);
        append(":");
        digits(local.tm_min, 2);
        append(":");
        digits(local.tm_sec, 2);
        append(" ");
    }
    if (headers_ & shortFile) {
        std::string_view file = baseName(where.file);
        if (file.empty()) file = "???";
        append(file);
        append(":");
        digits(file == "???" ? 0 : static_cast<long>(where.line), 1);
        append(": ");
    }
    return used;
}

void Logger::emit(std::string_view message, SourceLocation where, bool last) {
    if (beforeWrite_) beforeWrite_();
    if (statusLine_) statusLine_->hide();
    char head[headerRoom];
    const std::size_t headSize = header(head, sizeof head, where);
    const bool endsLine = !message.empty() && message.back() == '\n';
    if (endsLine) message.remove_suffix(1);
    ++lines_;
    // A failure to write an error line is ignored.
    try {
        std::string text;
        text.reserve(headSize + message.size() + 1);
        text.append(head, headSize);
        appendOnOneLine(text, message, terminal_);
        text.push_back('\n');
        writeAll(fd_, text);
    } catch (const std::bad_alloc&) {
        writeWithoutMemory(std::string_view(head, headSize), message);
    }
    if (statusLine_ && !last) statusLine_->show();
}

void Logger::writeWithoutMemory(std::string_view head, std::string_view message) const {
    // Shown byte by byte on a terminal: only printable ASCII as it is;
    // elsewhere a line feed as "\n", as appendOnOneLine does.
    char text[headerRoom + 512];
    std::size_t used = head.size();
    head.copy(text, used);
    for (const char c : message) {
        const bool escaped = !terminal_ && c == '\n';
        // Room for the shown byte (or both of "\n") and the final line feed.
        if (used + (escaped ? 2 : 1) > sizeof text - 1) break;
        const bool plain = c >= 0x20 && c < 0x7f;
        if (escaped) {
            text[used++] = '\\';
            text[used++] = 'n';
        } else {
            text[used++] = terminal_ && !plain ? '?' : c;
        }
    }
    text[used++] = '\n';
    writeAll(fd_, std::string_view(text, used));
}

void Logger::outOfMemory(SourceLocation where) {
    // What goes before a line may need memory itself (a failed drain of
    // standard output reports its own failure); the line goes out anyway.
    try {
        if (beforeWrite_) beforeWrite_();
        if (statusLine_) statusLine_->hide();
    } catch (const std::bad_alloc&) {
    }
    char head[headerRoom];
    const std::size_t headSize = header(head, sizeof head, where);
    ++lines_;
    writeWithoutMemory(std::string_view(head, headSize), outOfMemoryText);
}

void Logger::immediate(std::string_view message, SourceLocation where) const {
    char head[headerRoom];
    const std::size_t headSize = header(head, sizeof head, where);
    writeWithoutMemory(std::string_view(head, headSize), message);
}

void Logger::bare(std::string_view text) {
    writeAll(fd_, text);  // a failure to write is ignored, as for error lines
}

void Logger::print(Operands operands, SourceLocation where) { emit(printed(operands), where); }

std::string Logger::printed(Operands operands) const {
    std::string message;
    const Operand* previous = nullptr;
    for (const Operand& operand : operands) {
        // A blank goes only between two neighbours that are both not strings: 1, 2 gives "1 2",
        // but "n=", 1 gives "n=1". line() separates all operands instead.
        if (previous && !previous->isString_ && !operand.isString_) message.push_back(' ');
        message.append(operand.text_);
        previous = &operand;
    }
    return message;
}

void Logger::line(Operands operands, SourceLocation where) {
    std::string message;
    bool first = true;
    for (const Operand& operand : operands) {
        if (!first) message.push_back(' ');
        message.append(operand.text_);
        first = false;
    }
    message.push_back('\n');
    emit(message, where);
}

void Logger::fatal(Operands operands, SourceLocation where) {
    emit(printed(operands), where, true);
    // Ends the process without running destructors or atexit handlers, so cleanup placed there
    // does not happen.
    std::_Exit(exitFailure);
}
