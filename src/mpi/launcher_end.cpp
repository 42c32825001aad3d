#include "mpi/launcher_end.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/error_logger.hpp"
#include "out/signal_cleanup.hpp"

namespace {

// Set by endOfRun() (release), read by the watch (acquire, the pair): a
// watch that sees it set comes after everything the main thread did before.
std::atomic<bool> runEnded{false};

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void dieOfTermination() {
    signal_cleanup::removeArmed();
    ::signal(SIGTERM, SIG_DFL);
    // The signal is still blocked in this thread, and raised now it would only stay pending.
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTERM);
    for (;;) pause();  // the signal ends the process
}

void watch() {
    const sigset_t set = terminationSet();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // Standard output's pending bytes are the main thread's alone: the line
    // goes straight to standard error, and the process ends before that
    // thread could write anything after it.
    if (!runEnded.load(std::memory_order_acquire)) {
        ErrorLogger.immediate(
            "the MPI launcher ended the run (SIGTERM) before it finished: another rank was lost, "
            "or the job was stopped");
    }
    dieOfTermination();
}

}  // namespace

void holdTermination() {
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void releaseTermination() {
    const sigset_t set = terminationSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool watchTermination() {
    try {
        std::thread(watch).detach();
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    releaseTermination();
    return false;
}

void endOfRun() { runEnded.store(true, std::memory_order_release); }
