#pragma once

#include <string>

// For tests, to make the helpers' progress, not the machine's speed,
// decide what a walk sees: told on the thread that does each step, and may
// hold it there. A probe that holds a step must let it go once the step
// it waits for has happened, or the walk never ends.
class PoolProbe {
public:
    virtual ~PoolProbe() = default;
    // The walk's thread, before it asks the pool for the listing of `path`.
    virtual void walkAsks(const std::string& path) { (void)path; }
    // The walk's thread, about to wait for the listing of `path`, which a
    // helper is making.
    virtual void walkWaits(const std::string& path) { (void)path; }
    // A helper, having claimed the listing of `path`, before it makes it.
    virtual void helperStarts(const std::string& path) { (void)path; }
    // A helper, whose listing of `path` would pass the byte cap beside what
    // is held ahead, about to wait for room (see ByteCap).
    virtual void helperWaits(const std::string& path) { (void)path; }
    // A helper that found the byte cap reached, about to sleep until the
    // walk's takes make room.
    virtual void helperStopped() {}
    // A helper that found no work, about to look again a moment before it
    // sleeps (see PoolPlan::looksFor).
    virtual void helperLooks() {}
    // A helper, done with the listing of `path`: `made` when it is ready to
    // be handed over, false when it is left to the walk's thread.
    virtual void helperDone(const std::string& path, bool made) {
        (void)path;
        (void)made;
    }
};
