#include "pool/request_queue.hpp"

#include <algorithm>

bool RequestQueue::Later::operator()(const Entry& a, const Entry& b) const {
    // Level by level, stopping at the first that differs: every sift of the
    // heap, under its lane's lock, makes a few of these.
    if (ordered) {
        for (std::size_t level = 0; level < WalkOrder::levels; ++level) {
            if (a.order.at[level] != b.order.at[level])
                return b.order.at[level] < a.order.at[level];
        }
    }
    return a.offered < b.offered;
}

RequestQueue::Slot RequestQueue::pop() {
    if (ordered_) std::pop_heap(slots_.begin(), slots_.end(), Later{true});
    Slot slot = std::move(slots_.back().slot);
    slots_.pop_back();
    return slot;
}

void RequestQueue::orderByWalk() {
    if (ordered_) return;
    ordered_ = true;
    std::make_heap(slots_.begin(), slots_.end(), Later{true});
}

void RequestQueue::push(std::span<const Slot> batch) {
    // Slots claimed by the walk's thread while queued leave from the top.
    while (!slots_.empty() && !top()->handoff.queued()) {
        pop();
    }
    for (const Slot& slot : batch) {
        if (slots_.size() >= most) return;
        slots_.push_back(Entry{slot->order, ++offered_, slot});
        if (ordered_) std::push_heap(slots_.begin(), slots_.end(), Later{true});
    }
}
