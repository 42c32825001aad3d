#pragma once

#include <signal.h>

#include <string_view>

// Removal of one file that must not outlive the process, and the erasing
// of a status line that must not stay on the screen: when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT ends the process while either is armed, the handler
// erases the line, removes the file and the process then dies of the
// signal as usual (status and core dump as without the handler). A signal the process
// ignores when the removal is armed stays ignored.
//
// The state is process-wide and static, since a signal handler may use
// nothing else; the handler makes only async-signal-safe calls and leaves
// errno as it found it. One file at a time; arm and disarm from one thread.
namespace signal_cleanup {

// The signals above blocked in the calling thread while the object lives,
// so that none arrives between making a file and arming its removal.
class Blocked {
public:
    Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;
    ~Blocked();

private:
    sigset_t previous_;
};

// Arms the removal of `name` relative to the directory `dirfd` (AT_FDCWD:
// the working directory), which the caller keeps open until disarm(), and
// installs the handler. Returns false, arming nothing, for a name longer
// than PATH_MAX. Arming again replaces the file armed.
bool arm(int dirfd, std::string_view name);

// Forgets the file; the previous handlers are back once nothing is armed.
void disarm();

// Arms the erasing of the status line on the terminal `fd` ("\r" and
// "erase to the end of the line"), and installs the handler; also for
// SIGTSTP (Ctrl-Z), after which the process stops as without the handler,
// unless the process ignores it.
void armLineErase(int fd);

// Forgets the line; the previous handlers are back once nothing is armed.
void disarmLineErase();

// What the handler does: removes the armed file, if any, and disarms.
// Async-signal-safe; errno is left as it was.
void removeArmed() noexcept;

// SIGXFSZ ignored while the object lives, so that a write past the
// file-size limit (RLIMIT_FSIZE) fails with EFBIG, which is reported,
// instead of ending the process. The previous action is put back after.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored();
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
    ~FileSizeSignalIgnored();

private:
    struct sigaction previous_ {};
};

}  // namespace signal_cleanup
