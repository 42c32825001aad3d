#include "pool/offered_slots.hpp"

#include <new>
#include <utility>

WalkOrder OfferedSlots::offering(std::size_t depth) {
    // The directories at `depth` and below are ones the walk has left.
    if (frames_.size() > depth) frames_.resize(depth);
    return depth == 0 ? WalkOrder{} : entered_;
}

void OfferedSlots::offered(std::size_t depth, const Batch& batch, const WalkOrder& order,
                           std::size_t first) {
    frames_.resize(depth);  // those above without one of their own
    frames_.push_back(Frame{batch, batch.size(), order, first});
}

std::shared_ptr<PoolSlot> OfferedSlots::find(std::size_t depth, const std::string& path) {
    // The directories at `depth` and below are ones the walk has left.
    if (frames_.size() > depth) frames_.resize(depth);
    entered_ = WalkOrder{};
    if (depth == 0 || frames_.size() < depth) return nullptr;
    Frame& frame = frames_[depth - 1];
    for (std::size_t k = frame.remaining; k-- > 0;) {
        if (frame.children[k]->path == path) {
            frame.remaining = k;
            entered_ = frame.children[k]->order;
            return std::move(frame.children[k]);
        }
    }
    // Not offered: the first subdirectory, as a rule (see Prefetcher::offer).
    entered_ = WalkOrder::below(frame.order, depth, frame.first);
    return nullptr;
}

void OfferedSlots::entered(PoolSlot& slot) {
    try {
        frames_.push_back(Frame{std::move(slot.children), 0, slot.order, 0});
        frames_.back().remaining = frames_.back().children.size();
    } catch (const std::bad_alloc&) {
        // Its subdirectories are not found: the walk's thread lists them itself.
    }
}

PoolSlot* OfferedSlots::next() const {
    // The first subdirectory of the one just taken, or else the next
    // sibling of the innermost directory the walk is in that has one left:
    // every subdirectory of a listing a helper made was offered, and the
    // one the walk kept back of its own came before the others.
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        if (frame->remaining != 0) return frame->children[frame->remaining - 1].get();
    }
    return nullptr;
}
