#include "base/error_logger.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/exit_status.hpp"
#include "base/terminal_safe.hpp"
#include "sys/system_calls.hpp"

Logger ErrorLogger;

namespace {

void appendDigits(std::string& out, long value, int width) {
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
    out.append(buffer, static_cast<std::size_t>(n));
}

std::string_view baseName(const char* file) {
    std::string_view name = file ? file : "";
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    return name;
}

}  // namespace

Logger::Logger(int fd, std::string prefix, unsigned headers, bool terminal)
    : fd_(fd), prefix_(std::move(prefix)), headers_(headers), terminal_(terminal) {}

Logger Logger::standardError() {
    return Logger(STDERR_FILENO, "ERROR: ", date | time | shortFile, isTerminal(STDERR_FILENO));
}

std::string Logger::compose(std::string_view message, SourceLocation where) const {
    // The clock is read before anything else is done.
    const struct timespec now = wallClock();
    struct tm local {};
    localtime_r(&now.tv_sec, &local);

    std::string out;
    out.reserve(prefix_.size() + 40 + message.size());
    out.append(prefix_);
    if (headers_ & date) {
        appendDigits(out, local.tm_year + 1900L, 4);
        out.push_back('/');
        appendDigits(out, local.tm_mon + 1, 2);
        out.push_back('/');
        appendDigits(out, local.tm_mday, 2);
        out.push_back(' ');
    }
    if (headers_ & time) {
        appendDigits(out, local.tm_hour, 2);
        out.push_back(':');
        appendDigits(out, local.tm_min, 2);
        out.push_back(':');
        appendDigits(out, local.tm_sec, 2);
        out.push_back(' ');
    }
    if (headers_ & shortFile) {
        std::string_view file = baseName(where.file);
        const auto lineNumber = where.line;
        if (file.empty()) file = "???";
        out.append(file);
        out.push_back(':');
        appendDigits(out, file == "???" ? 0 : static_cast<long>(lineNumber), 1);
        out.append(": ");
    }
    const bool endsLine = !message.empty() && message.back() == '\n';
    appendShown(out, endsLine ? message.substr(0, message.size() - 1) : message, terminal_);
    out.push_back('\n');
    return out;
}

void Logger::emit(std::string_view message, SourceLocation where, bool last) {
    if (beforeWrite_) beforeWrite_();
    if (statusLine_) statusLine_->hide();
    const std::string text = compose(message, where);
    ++lines_;
    writeAll(fd_, text);  // a failure to write an error line is ignored
    if (statusLine_ && !last) statusLine_->show();
}

void Logger::bare(std::string_view text) {
    writeAll(fd_, text);  // a failure to write is ignored, as for error lines
}

void Logger::print(Operands operands, SourceLocation where) { emit(printed(operands), where); }

std::string Logger::printed(Operands operands) const {
    std::string message;
    const Operand* previous = nullptr;
    for (const Operand& operand : operands) {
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
    std::_Exit(exitFailure);
}
