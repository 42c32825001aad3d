#pragma once

#include "sys/thread_annotations.hpp"

// Holds `Lockable` (Mutex, BriefMutex) from its construction to the end of
// its scope, as std::lock_guard does, in terms the thread-safety analysis
// follows (std::lock_guard carries no annotations: a lock taken with it is
// unknown to the analysis). One reference, and the two calls inline: no
// cost over lock_guard. The thread that made it alone uses it.
template <class Lockable>
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lockable& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() RELEASE() { lock_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& lock_;
};
