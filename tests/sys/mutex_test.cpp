#include "sys/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "sys/scoped_lock.hpp"

namespace {

// Whether another thread could take `mutex` now (and gives it back).
bool freeElsewhere(Mutex& mutex) {
    return std::async(std::launch::async,
                      [&] {
                          if (!mutex.try_lock()) return false;
                          mutex.unlock();
                          return true;
                      })
        .get();
}

// A wait on a condition variable gives the mutex up while it sleeps, so
// that the thread it waits for can take it to change what it waits on,
// and holds it again when it returns. Only a fault waits until the
// deadline: it is there so that a wait that kept the lock fails the test
// rather than hanging it.
TEST(Mutex, WaitGivesTheLockUpWhileItSleepsAndHoldsItOnReturn) {
    Mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::thread other;
    {
        const ScopedLock lock(mutex);
        other = std::thread([&] {
            {
                const ScopedLock held(mutex);
                ready = true;
            }
            changed.notify_one();
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!ready && mutex.waitUntil(changed, deadline)) {
        }
        EXPECT_TRUE(ready) << "the other thread never took the mutex during the wait";
        EXPECT_FALSE(freeElsewhere(mutex)) << "the wait returned without the mutex";
    }
    other.join();
    EXPECT_TRUE(freeElsewhere(mutex)) << "the wait left the mutex locked twice";
}

// A deadline already passed: the wait says it timed out, the mutex still
// held; given back once, at the end of the scope.
TEST(Mutex, TimedOutWaitStillHoldsTheLockOnce) {
    Mutex mutex;
    std::condition_variable changed;
    {
        const ScopedLock lock(mutex);
        EXPECT_FALSE(mutex.waitUntil(changed, std::chrono::steady_clock::time_point{}));
        EXPECT_FALSE(freeElsewhere(mutex));
    }
    EXPECT_TRUE(freeElsewhere(mutex));
}

}  // namespace
