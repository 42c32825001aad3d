#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// The pool's pause, so that the walk's thread can remake a listing that
// ran short of descriptors while the helpers held theirs: from pause() on,
// no helper or proxy starts anything, and pause() returns once none is busy
// and none keeps a directory open. A helper or proxy counts itself busy
// before it reads whether the pool is paused, and pause() marks it paused
// before it reads the count: the count-then-look rule (sys/wake_word.hpp),
// with pause() as the one that would wait. Waits and tells on the pool's lock and condition
// variable (`lock`, `done`), which the query ranges share.
class PoolPause {
public:
    PoolPause(std::mutex& lock, std::condition_variable& done) : lock_(lock), done_(done) {}
    PoolPause(const PoolPause&) = delete;
    PoolPause& operator=(const PoolPause&) = delete;

    // Any thread: whether the pool is paused; a helper or proxy acts on it
    // only while counted busy.
    bool paused() const { return paused_.load(); }

    // A helper or proxy: counts itself busy, before it reads paused(); and
    // done, no longer, the last one telling pause().
    void busy() { busy_.fetch_add(1); }
    void done() { release(busy_); }
    // A proxy, to make a listing on this node: counts itself busy and
    // returns true unless the pool is paused; then counts nothing.
    bool busyUnlessPaused();

    // A helper: keeps a directory open from now on; keeps none from now on,
    // the last one telling pause(); or keeps none as it ends, once the pool
    // stops (nobody waits then).
    void keeping() { keeping_.fetch_add(1); }
    void keepsNone() { release(keeping_); }
    void endsKeeping() { keeping_.fetch_sub(1); }

    // The walk's thread only. Marks the pool paused and waits until none is
    // busy and none keeps a directory open; returns holding the pool's lock,
    // under which the caller closes what the pool kept open. resume() lets
    // them go on.
    [[nodiscard]] std::unique_lock<std::mutex> pause();
    void resume() { paused_.store(false); }

private:
    void release(std::atomic<unsigned>& count);

    std::mutex& lock_;
    std::condition_variable& done_;
    std::atomic<bool> paused_{false};
    std::atomic<unsigned> busy_{0};     // helpers and proxies past the check of paused_
    std::atomic<unsigned> keeping_{0};  // helpers keeping a directory open
};
