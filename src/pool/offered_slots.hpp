#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pool/pool_slot.hpp"

// The walk's thread's own record of where it is among the directories
// offered to the pool: for each directory it is in, by depth, the slots of
// its subdirectories offered and the next one it enters, so that the
// listing it asks for is found among those offered with its parent's
// without any lock, and the one it enters after is known; and the place
// in walk order of the one it asked for last. Those below an ancestor
// whose offer ran short of memory have no slots. The walk's thread only:
// no call takes a lock.
class OfferedSlots {
public:
    using Batch = std::vector<std::shared_ptr<PoolSlot>>;

    // The walk offers the subdirectories of the directory it is in, `depth`
    // levels below the start: forgets the directories it has left (at
    // `depth` and below), and returns that directory's place in walk order.
    WalkOrder offering(std::size_t depth);
    // Then records `batch`, the slots it offered (last needed first), of
    // that directory at `order`, whose first subdirectory, kept back by the
    // walk unoffered, is at position `first` in its listing; the
    // directories above without slots of their own get none. Throws
    // std::bad_alloc.
    void offered(std::size_t depth, const Batch& batch, const WalkOrder& order, std::size_t first);

    // The slot of `path`, `depth` levels down, among those offered with its
    // parent's listing, moved out; null when there is none. Forgets the
    // directories the walk has left, and notes the place in walk order of
    // `path` for offering().
    std::shared_ptr<PoolSlot> find(std::size_t depth, const std::string& path);
    // The walk took the listing of `slot`, found last: it is in that
    // directory now, with the subdirectories a helper offered of it (moved
    // from the slot). Short of memory, they are not found: the walk's
    // thread lists them itself.
    void entered(PoolSlot& slot);
    // The slot of the directory the walk enters next, when it was offered;
    // null otherwise. Not moved out.
    PoolSlot* next() const;

private:
    // A directory the walk is in: the slots of its subdirectories offered,
    // the next one the walk enters before `remaining`; and its own place in
    // walk order, with the position of the first subdirectory, which the
    // walk may keep for itself unoffered.
    struct Frame {
        Batch children;
        std::size_t remaining = 0;
        WalkOrder order;
        std::size_t first = 0;
    };
    std::vector<Frame> frames_;
    WalkOrder entered_;  // of the directory asked for last
};
