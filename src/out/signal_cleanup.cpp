#include "out/signal_cleanup.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace signal_cleanup {
namespace {

constexpr int cleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int signalCount = sizeof cleanupSignals / sizeof cleanupSignals[0];

char armedName[PATH_MAX + 1];
volatile sig_atomic_t armedDirectory = AT_FDCWD;
volatile sig_atomic_t armed = 0;
volatile sig_atomic_t eraseFd = -1;
bool installed = false;
struct sigaction previousActions[signalCount];

sigset_t cleanupSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : cleanupSignals) sigaddset(&set, s);
    return set;
}

extern "C" void removeAndDie(int signal) {
    const int saved = errno;
    if (const int fd = eraseFd; fd >= 0) {
        static const char erase[] = "\r\x1b[K";
        (void)!::write(fd, erase, sizeof erase - 1);
    }
    removeArmed();
    ::signal(signal, SIG_DFL);
    // Blocked while the handler runs, so the process dies of it as soon as
    // the handler returns.
    ::raise(signal);
    errno = saved;
}

// Ctrl-Z: the line is erased before the process stops, since the screen
// is the shell's while the job is stopped; the next draw after it goes on
// shows the line again.
volatile sig_atomic_t stopHandled = 0;
struct sigaction previousStopAction;

extern "C" void eraseAndStop(int signal) {
    const int saved = errno;
    if (const int fd = eraseFd; fd >= 0) {
        static const char erase[] = "\r\x1b[K";
        (void)!::write(fd, erase, sizeof erase - 1);
    }
    // Stopped as without the handler: by the default action, let through
    // once the action is back; the handler is put back when the process
    // goes on, unless the line was disarmed meanwhile.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    if (stopHandled) {
        action.sa_handler = eraseAndStop;
        ::sigaction(signal, &action, nullptr);
    }
    errno = saved;
}

}  // namespace

Blocked::Blocked() {
    const sigset_t set = cleanupSet();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

Blocked::~Blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

namespace {

void install() {
    if (!installed) {
        struct sigaction action {};
        action.sa_handler = removeAndDie;
        action.sa_mask = cleanupSet();
        for (int i = 0; i < signalCount; ++i) {
            ::sigaction(cleanupSignals[i], nullptr, &previousActions[i]);
            if (previousActions[i].sa_handler != SIG_IGN) {
                ::sigaction(cleanupSignals[i], &action, nullptr);
            }
        }
        installed = true;
    }
}

void uninstallWhenIdle() {
    if (!installed || armed || eraseFd >= 0) return;
    for (int i = 0; i < signalCount; ++i)
        ::sigaction(cleanupSignals[i], &previousActions[i], nullptr);
    installed = false;
}

}  // namespace

bool arm(int dirfd, std::string_view name) {
    if (name.size() > PATH_MAX) return false;
    armed = 0;
    std::memcpy(armedName, name.data(), name.size());
    armedName[name.size()] = '\0';
    armedDirectory = dirfd;
    install();
    armed = 1;
    return true;
}

void disarm() {
    armed = 0;
    uninstallWhenIdle();
}

void armLineErase(int fd) {
    eraseFd = fd;
    install();
    if (!stopHandled) {
        struct sigaction action {};
        action.sa_handler = eraseAndStop;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTSTP, nullptr, &previousStopAction);
        if (previousStopAction.sa_handler != SIG_IGN) {
            stopHandled = 1;
            ::sigaction(SIGTSTP, &action, nullptr);
        }
    }
}

void disarmLineErase() {
    eraseFd = -1;
    if (stopHandled) {
        stopHandled = 0;
        ::sigaction(SIGTSTP, &previousStopAction, nullptr);
    }
    uninstallWhenIdle();
}

void removeArmed() noexcept {
    const int saved = errno;
    if (armed) {
        armed = 0;
        ::unlinkat(armedDirectory, armedName, 0);
    }
    errno = saved;
}

FileSizeSignalIgnored::FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &previous_);
}

FileSizeSignalIgnored::~FileSizeSignalIgnored() { ::sigaction(SIGXFSZ, &previous_, nullptr); }

}  // namespace signal_cleanup
