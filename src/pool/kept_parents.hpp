#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pool/pool_slot.hpp"
#include "sys/mutex.hpp"
#include "sys/system_calls.hpp"

// A directory whose path has this many components or more is kept open for
// its subdirectories offered to the helpers, at most one for each helper
// the pool may have; the rest are opened by their paths, which at this
// depth costs little more than a name. Below it, a tree's directories are
// opened by path or from a helper's last one, at no descriptor's cost.
inline constexpr std::size_t sharedFromLevels = 16;

// A directory kept open for the helpers to open its subdirectories from;
// counted in `open` while it lives. Read by helpers while they are busy,
// closed by the pool's pause() once none is. `open` is a bound only
// (relaxed, see KeptParents).
struct KeptParent {
    explicit KeptParent(std::atomic<unsigned>& open) : open(open) {}
    ~KeptParent() { open.fetch_sub(1, std::memory_order_relaxed); }
    KeptParent(const KeptParent&) = delete;
    KeptParent& operator=(const KeptParent&) = delete;
    Descriptor directory;
    std::atomic<unsigned>& open;
};

// The directories the pool keeps open for its helpers to open their
// subdirectories from: one deep enough (sharedFromLevels) is kept for all
// its subdirectories offered, by whichever helper lists them, so that an
// open costs the same at any depth; at most `most` at once (one for each
// helper the pool may have, counted in its descriptor budget). Each lives
// while a slot it was given to does; the pool closes them all when it
// pauses. Must outlive every slot it gives a directory to.
class KeptParents {
public:
    // The walk's thread, before the pool starts: room for `most`. Throws
    // std::bad_alloc; then none is kept.
    void reserve(unsigned most) NO_THREAD_SAFETY_ANALYSIS;

    // Whether the directory at `path` is deep enough to be kept open.
    static bool deepEnough(const std::string& path);
    // Gives the slots of `batch`, subdirectories of the directory at
    // `path`, that directory open to be opened from: `directory` (taken from
    // it), when the path is deep enough and fewer than `most` are kept.
    // Any thread, without the pool's lock; the result goes to enlist().
    std::shared_ptr<KeptParent> share(const std::string& path, Descriptor& directory,
                                      const std::vector<std::shared_ptr<PoolSlot>>& batch);
    // Any thread: records `parent` for closeAll(); no allocation.
    void enlist(const std::shared_ptr<KeptParent>& parent) EXCLUDES(lock_);
    // The pool, once no helper reads them: closes every one kept; their
    // slots are then opened by their paths.
    void closeAll() EXCLUDES(lock_);

private:
    // Kept now, at most most_: relaxed, a bound that orders nothing (a
    // directory reaches the helpers with its slots, under the lanes' locks).
    std::atomic<unsigned> open_{0};
    unsigned most_ = 0;
    Mutex lock_;
    std::vector<std::weak_ptr<KeptParent>> kept_ GUARDED_BY(lock_);
};
