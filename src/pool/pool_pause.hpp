#pragma once

#include <atomic>
#include <condition_variable>

#include "sys/mutex.hpp"

// The pool's pause, so that the walk's thread can remake a listing that
// ran short of descriptors while the helpers held theirs: from pause() on,
// no helper or proxy starts anything, and pause() returns once none is busy
// and none keeps a directory open. A helper or proxy counts itself busy
// before it reads whether the pool is paused, and pause() marks it paused
// before it reads the count: the count-then-look rule (sys/wake_word.hpp),
// with pause() as the one that would wait. Waits and tells on the pool's
// lock and condition variable (`lock`, named lock() here; `done`), which
// the query ranges share.
class PoolPause {
public:
    PoolPause(Mutex& lock, std::condition_variable& done) : lock_(lock), done_(done) {}
    PoolPause(const PoolPause&) = delete;
    PoolPause& operator=(const PoolPause&) = delete;

    // The pool's lock, by the name pause() requires it by.
    Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

    // Any thread: whether the pool is paused; a helper or proxy acts on it
    // only while counted busy.
    bool paused() const { return paused_.load(); }

    // A helper or proxy: counts itself busy, before it reads paused(); and
    // done, no longer, the last one telling pause().
    void busy() { busy_.fetch_add(1); }
    void done() EXCLUDES(lock_) { release(busy_); }
    // A proxy, to make a listing on this node: counts itself busy and
    // returns true unless the pool is paused; then counts nothing.
    bool busyUnlessPaused() EXCLUDES(lock_);

    // A helper: keeps a directory open from now on; keeps none from now on,
    // the last one telling pause(); or keeps none as it ends, once the pool
    // stops (nobody waits then).
    void keeping() { keeping_.fetch_add(1); }
    void keepsNone() EXCLUDES(lock_) { release(keeping_); }
    void endsKeeping() { keeping_.fetch_sub(1); }

    // The walk's thread only, holding lock(), which it keeps after the call
    // to close what the pool kept open. Marks the pool paused and waits
    // until none is busy and none keeps a directory open. resume() lets
    // them go on.
    void pause() REQUIRES(lock_);
    void resume() { paused_.store(false); }

private:
    void release(std::atomic<unsigned>& count) EXCLUDES(lock_);

    Mutex& lock_;
    std::condition_variable& done_;
    std::atomic<bool> paused_{false};
    std::atomic<unsigned> busy_{0};     // helpers and proxies past the check of paused_
    std::atomic<unsigned> keeping_{0};  // helpers keeping a directory open
};
