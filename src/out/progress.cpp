#include "out/progress.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "base/terminal_safe.hpp"
#include "list/path.hpp"
#include "out/signal_cleanup.hpp"
#include "sys/system_calls.hpp"

namespace {

constexpr std::int64_t firstDrawAfter = 1000;  // ms
constexpr std::int64_t redrawEvery = 200;      // ms
constexpr unsigned defaultColumns = 80;
// Columns at the end of the row the line never takes: two for the echo of a
// key such as Ctrl-C ("^C"), which the terminal writes after the line before
// the line is erased, and the last one, so that neither the line nor that
// echo reaches it and wraps to a row that the erase ("\r", erase to the end)
// would then clear in place of the line's own.
constexpr unsigned keptFree = 3;

constexpr std::string_view separator = ": ";
constexpr std::string_view elision = "...";
// Columns the path, or its end, keeps before counts are given up for it:
// enough for a file's name, so that what is being walked shows at any width.
constexpr std::size_t pathAtLeast = 12;

constexpr std::string_view returnToStart = "\r";
constexpr std::string_view eraseToEnd = "\x1b[K";
constexpr std::string_view erase = "\r\x1b[K";

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

// Columns a well-formed UTF-8 text may take: one for ASCII, two for any
// other character, so that a wide character cannot make the line wrap.
std::size_t columnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (const char byte : text) {
        if (isContinuation(byte)) continue;
        columns += static_cast<unsigned char>(byte) < 0x80 ? 1 : 2;
    }
    return columns;
}

// The longest head of `text` that fits in `columns`.
std::string_view headFitting(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isContinuation(text[at])) continue;
        used += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : 2;
        if (used > columns) return text.substr(0, at);
    }
    return text;
}

// The longest tail of `text` that fits in `columns`.
std::string_view tailFitting(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    std::size_t start = text.size();
    for (std::size_t at = text.size(); at-- > 0;) {
        if (isContinuation(text[at])) continue;
        used += static_cast<unsigned char>(text[at]) < 0x80 ? 1 : 2;
        if (used > columns) break;
        start = at;
    }
    return text.substr(start);
}

// `count` with its digits grouped by three ("1,234,567"), read at a glance
// as it changes.
std::string grouped(std::int64_t count) {
    const std::string digits = std::to_string(count);
    std::string out;
    for (std::size_t at = 0; at < digits.size(); ++at) {
        if (at > 0 && (digits.size() - at) % 3 == 0) out.push_back(',');
        out.push_back(digits[at]);
    }
    return out;
}

unsigned columnsOf(int fd) {
    const unsigned columns = terminalColumns(fd);
    return columns == 0 ? defaultColumns : columns;
}

bool sameTerminal(int a, int b) {
    struct stat first;
    struct stat second;
    return statDescriptor(a, first) == 0 && statDescriptor(b, second) == 0 &&
           S_ISCHR(first.st_mode) && S_ISCHR(second.st_mode) && first.st_rdev == second.st_rdev;
}

}  // namespace

bool Progress::wanted(bool treeOnStandardOutput) {
    if (!isTerminal(STDERR_FILENO)) return false;
    return !(treeOnStandardOutput && isTerminal(STDOUT_FILENO) &&
             sameTerminal(STDOUT_FILENO, STDERR_FILENO));
}

Progress::Progress(int fd, Logger& logger, Clock clock)
    : fd_(fd), logger_(logger), clock_(std::move(clock)) {
    start_ = clock_();
    nextDraw_ = start_ + firstDrawAfter;
    logger_.statusLine(this);
}

Progress::~Progress() {
    finish();
    logger_.statusLine(nullptr);
}

void Progress::step(bool directory, std::string_view path) {
    ++entries_;
    if (directory) ++directories_;
    if (finished_) return;
    const std::int64_t now = clock_();
    if (now < nextDraw_) return;
    nextDraw_ = now + redrawEvery;
    path_.assign(path);
    draw();
}

void Progress::draw() {
    // The counts in the summary line's words; the fewer of them, the more
    // room for the path. The counts are ASCII: one column a byte.
    const std::string directories = grouped(directories_) + " directories";
    const std::string files = grouped(entries_ - directories_) + " files";
    const std::string seconds = std::to_string((clock_() - start_) / 1000) + " s";
    const std::string counts[] = {directories + ", " + files + ", " + seconds,
                                  directories + ", " + files, files, ""};
    const unsigned columns = columnsOf(fd_);
    const std::size_t room = columns > keptFree ? columns - keptFree : 0;
    std::string path;
    appendTerminalSafe(path, path_);
    line_.clear();
    line_.append(returnToStart);
    if (path.empty()) {
        // The most counts that fit, or as much of the fewest as fits.
        std::string_view shown = counts[2];
        for (const std::string& form : counts) {
            if (!form.empty() && form.size() <= room) {
                shown = form;
                break;
            }
        }
        line_.append(headFitting(shown, room));
    } else {
        // The most counts that leave the path, or its end, its columns.
        const std::size_t pathColumns = columnsOf(path);
        const std::size_t wanted = std::min(pathColumns, pathAtLeast);
        std::size_t left = room;
        for (const std::string& form : counts) {
            if (form.empty()) break;
            const std::size_t head = form.size() + separator.size();
            if (head <= room && room - head >= wanted) {
                line_.append(form);
                line_.append(separator);
                left = room - head;
                break;
            }
        }
        if (pathColumns <= left) {
            line_.append(path);
        } else if (left > elision.size()) {
            line_.append(elision);
            line_.append(tailFitting(path, left - elision.size()));
        } else {
            line_.append(tailFitting(path, left));
        }
    }
    line_.append(eraseToEnd);
    writeAll(fd_, line_);  // the line is a courtesy: a failed write is ignored
    if (!armed_) {
        // A signal that ends the run erases it too.
        signal_cleanup::armLineErase(fd_);
        armed_ = true;
    }
    shown_ = true;
}

void Progress::hide() {
    hidden_ = shown_;
    if (!shown_) return;
    writeAll(fd_, erase);
    shown_ = false;
}

void Progress::show() {
    // Drawn again only where it was before the error line.
    if (hidden_ && !finished_) draw();
    hidden_ = false;
}

void Progress::finish() {
    hide();
    finished_ = true;
    if (armed_) {
        signal_cleanup::disarmLineErase();
        armed_ = false;
    }
}

ProgressVisitor::ProgressVisitor(WalkVisitor& inner, Progress& progress, std::string_view start)
    : inner_(inner), progress_(progress) {
    const std::string cleaned = cleanPath(start);
    if (cleaned != ".") path_ = cleaned;
}

void ProgressVisitor::entry(std::string_view name, FileType type, bool last) {
    inner_.entry(name, type, last);
    const bool directory = type == FileType::directory;
    const std::size_t length = path_.size();
    appendEntry(path_, name);
    progress_.step(directory, path_);
    if (directory) {
        levels_.push_back(length);
    } else {
        path_.resize(length);
    }
}

void ProgressVisitor::contents(const ListedEntries& entries) { inner_.contents(entries); }

void ProgressVisitor::leave() {
    inner_.leave();
    path_.resize(levels_.back());
    levels_.pop_back();
}
