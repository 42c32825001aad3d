#pragma once

// What a thread of this process is doing, as the kernel shows it: for
// tests that must know a thread went to sleep, not guess it from time.

#include <functional>

namespace e2e {

// The calling thread's id, as /proc/self/task names it.
long threadId();

// Whether thread `tid` of this process sleeps in a futex wait (the
// C++ library's atomic wait, a mutex, a condition variable). A thread that
// is only preempted, however long, is runnable and never shows it.
bool asleepInFutex(long tid);

// Waits, yielding, until thread `tid` sleeps in a futex wait (true), or
// `over` says there is nothing to wait for (false): the thread got past the
// wait it was to sleep in. Never judged by time.
bool awaitAsleep(long tid, const std::function<bool()>& over);

}  // namespace e2e
