#pragma once

#include <pthread.h>

#include "sys/thread_annotations.hpp"

// A mutex whose lock spins a moment on a held lock before it sleeps, for a
// lock held only to move a few pointers that many threads take at once:
// there, sleeping and being woken cost more than the wait (bench/RESULTS.md,
// "The cap and walk order"). The C library's adaptive mutex where it has
// one, else its default. Taken with ScopedLock (a lock the thread-safety
// analysis knows); any thread.
class CAPABILITY("mutex") BriefMutex {
public:
    BriefMutex();
    ~BriefMutex();
    BriefMutex(const BriefMutex&) = delete;
    BriefMutex& operator=(const BriefMutex&) = delete;

    void lock() ACQUIRE();
    bool try_lock() TRY_ACQUIRE(true);
    void unlock() RELEASE();

private:
    pthread_mutex_t mutex_;
};
