#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_logger.hpp"
#include "sys/system_calls.hpp"
#include "walk/walk.hpp"

// A status line on a terminal while a walk runs long: the directories and
// files walked so far (in the summary line's words, digits grouped), the
// seconds since the run began and the path being walked, on one line of
// standard error that is redrawn in place and erased before anything else
// is written there, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT end the
// run and while SIGTSTP (Ctrl-Z) stops it (see signal_cleanup.hpp). It is
// cut to the terminal's width less three columns, so that neither it nor
// the echo of the key that stops or ends the run wraps to a row of its own;
// on a narrow terminal the seconds, then the directories, then the files
// give way to the path, whose end always shows. Nothing is drawn in the
// first second, nor more often than five times a second, and nothing at all
// unless standard error is a terminal; then the bytes of every stream are
// exactly those of a run without it. Drawn from the walk's own thread, as
// the walk reports entries: no thread or timer of its own. Main thread only.
class Progress final : public StatusLine {
public:
    // Milliseconds on a clock that never goes back.
    using Clock = std::function<std::int64_t()>;

    // Whether a run shows the line: standard error is a terminal, and, for
    // text mode (`treeOnStandardOutput`), standard output is not that same
    // terminal, where the tree itself shows how far the walk has come.
    static bool wanted(bool treeOnStandardOutput);

    // Draws on `fd`, which is a terminal, and hides the line around every
    // line `logger` writes, for the object's whole lifetime. The width is
    // the terminal's (80 columns when it does not say).
    Progress(int fd, Logger& logger, Clock clock = monotonicMilliseconds);
    // Erases the line.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more entry walked, `directory` or not, at `path`; redraws when due.
    void step(bool directory, std::string_view path);
    // Erases the line for good: the run is about to write its summary.
    void finish();

    // StatusLine: erased before an error line, drawn again after it.
    void hide() override;
    void show() override;

private:
    void draw();

    int fd_;
    Logger& logger_;
    Clock clock_;
    std::int64_t start_;
    std::int64_t nextDraw_;
    std::int64_t entries_ = 0;
    std::int64_t directories_ = 0;
    std::string path_;  // the latest path walked, as given
    std::string line_;  // scratch for the bytes of one draw
    bool shown_ = false;
    bool hidden_ = false;  // by hide(), to be drawn again by show()
    bool armed_ = false;   // its erasing, on the signals that end the run
    bool finished_ = false;
};

// Passes every call on to `inner`, and reports each entry to `progress`
// with its path joined to `start` (cleaned as the walk's error lines show it).
class ProgressVisitor final : public WalkVisitor {
public:
    ProgressVisitor(WalkVisitor& inner, Progress& progress, std::string_view start);

    void entry(std::string_view name, FileType type, bool last) override;
    void contents(const ListedEntries& entries) override;
    void leave() override;

private:
    WalkVisitor& inner_;
    Progress& progress_;
    std::string path_;
    std::vector<std::size_t> levels_;  // path_ lengths of the directories entered
};
