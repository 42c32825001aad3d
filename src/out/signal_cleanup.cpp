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
}

void disarmLineErase() {
    eraseFd = -1;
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
