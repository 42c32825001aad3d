#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sys/thread_annotations.hpp"

// std::mutex as a lock the thread-safety analysis knows (the C++ library's
// carries no annotations): the same object, its calls the same inline
// calls, so that it costs nothing over the mutex itself. Taken with
// ScopedLock; any thread.
//
// A condition variable is waited on through the mutex that guards what it
// waits for, held by the caller: wait() gives the lock up while it sleeps
// and holds it again when it returns, as std::condition_variable::wait
// does, on the same std::condition_variable and std::mutex (no
// condition_variable_any, whose wait takes a lock of its own). The caller
// loops on its condition, read where the analysis sees the lock held:
//
//     const ScopedLock lock(mutex_);
//     while (!ready_) mutex_.wait(readyChanged_);
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

    // Holding this mutex: sleeps on `changed` until it is notified (or
    // wakes spuriously), the mutex given up meanwhile and held again on
    // return.
    void wait(std::condition_variable& changed) REQUIRES(this) {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        changed.wait(held);
        held.release();  // still held: the caller's
    }
    // Likewise, until `deadline` at the latest; whether it was notified
    // before then (or woke spuriously).
    template <class Clock, class Duration>
    bool waitUntil(std::condition_variable& changed,
                   const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(this) {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        const std::cv_status status = changed.wait_until(held, deadline);
        held.release();
        return status == std::cv_status::no_timeout;
    }

private:
    std::mutex mutex_;
};
