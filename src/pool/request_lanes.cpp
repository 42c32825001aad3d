#include "pool/request_lanes.hpp"

#include <algorithm>
#include <array>

#include "sys/scoped_lock.hpp"

void RequestLanes::reserve(unsigned helpers) {
    lanes_ = std::make_unique<Lane[]>(helpers + 1);
    count_ = helpers + 1;
}

void RequestLanes::resized(Lane& lane, std::size_t before) {
    const std::size_t after = lane.queue.size();
    lane.size.store(after, std::memory_order_relaxed);
    // Unsigned arithmetic: a lane that shrank adds a negative change.
    queued_.fetch_add(after - before, std::memory_order_seq_cst);
}

RequestLanes::Slot RequestLanes::push(unsigned lane, const std::vector<Slot>& batch,
                                      const std::string* parent) {
    if (count_ == 0) return nullptr;  // none reserved: the walk's thread lists them
    // In walk order, one heap: its top is the one needed soonest of all.
    const bool ordered = ordered_.load(std::memory_order_relaxed);
    Lane& own = lanes_[ordered ? 0 : lane];
    const ScopedLock lock(own.lock);
    const std::size_t before = own.queue.size();
    try {
        own.queue.push(batch);
    } catch (...) {
        resized(own, before);
        throw;
    }
    Slot first;
    if (parent != nullptr && !own.queue.empty()) {
        // In walk order the top is the caller's next whatever it is: taken
        // under the same lock, one fewer on the heap's.
        const Slot& top = own.queue.top();
        if (ordered || (top->parentLength == parent->size() &&
                        top->path.compare(0, parent->size(), *parent) == 0)) {
            first = own.queue.pop();
        }
    }
    resized(own, before);
    return first;
}

RequestLanes::Slot RequestLanes::take(unsigned lane, bool& fromHelper) {
    fromHelper = false;
    if (count_ == 0) return nullptr;
    if (ordered_.load(std::memory_order_relaxed)) return soonest(lane, fromHelper);
    if (Slot slot = popTop(lanes_[lane])) return slot;
    return steal(lane, fromHelper);
}

RequestLanes::Slot RequestLanes::popTop(Lane& lane) {
    if (lane.size.load(std::memory_order_relaxed) == 0) return nullptr;
    const ScopedLock lock(lane.lock);
    if (lane.queue.empty()) return nullptr;
    const std::size_t before = lane.queue.size();
    Slot slot = lane.queue.pop();
    resized(lane, before);
    return slot;
}

RequestLanes::Slot RequestLanes::steal(unsigned lane, bool& fromHelper) {
    std::array<Slot, stealMost> moved;
    std::size_t taken = 0;
    unsigned from = lane;
    for (unsigned k = 1; k < count_ && taken == 0; ++k) {
        from = (lane + k) % count_;
        Lane& victim = lanes_[from];
        if (victim.size.load(std::memory_order_relaxed) == 0) continue;
        const ScopedLock lock(victim.lock);
        const std::size_t before = victim.queue.size();
        const std::size_t half = std::min(stealMost, (before + 1) / 2);
        while (taken < half) moved[taken++] = victim.queue.pop();
        resized(victim, before);
    }
    if (taken == 0) return nullptr;
    fromHelper = from != 0;
    return keepRest(lane, std::span(moved).first(taken));
}

RequestLanes::Slot RequestLanes::keepRest(unsigned lane, std::span<Slot> moved) {
    if (moved.size() > 1) {
        // Queued last needed first, in place: no allocation for a take.
        const std::span<Slot> rest = moved.subspan(1);
        std::reverse(rest.begin(), rest.end());
        Lane& own = lanes_[lane];
        try {
            const ScopedLock lock(own.lock);
            const std::size_t before = own.queue.size();
            try {
                own.queue.push(rest);
            } catch (...) {
                resized(own, before);
                throw;
            }
            resized(own, before);
        } catch (const std::bad_alloc&) {
            // Not queued again: the walk's thread lists them when it gets there.
        }
    }
    return std::move(moved[0]);
}

RequestLanes::Slot RequestLanes::soonest(unsigned lane, bool& fromHelper) {
    // What it took from the heap with its last, or what was queued on its
    // lane as the order changed.
    if (lane != 0) {
        if (Slot slot = popTop(lanes_[lane])) return slot;
    }
    Lane& heap = lanes_[0];
    if (heap.size.load(std::memory_order_relaxed) != 0) {
        std::array<Slot, heapTakeMost> moved;
        std::size_t taken = 0;
        {
            const ScopedLock lock(heap.lock);
            const std::size_t before = heap.queue.size();
            const std::size_t most =
                lane == 0 ? 1 : std::clamp<std::size_t>(before / (2 * count_), 1, heapTakeMost);
            while (taken < most && !heap.queue.empty()) moved[taken++] = heap.queue.pop();
            resized(heap, before);
        }
        if (taken != 0) return keepRest(lane, std::span(moved).first(taken));
    }
    return steal(lane, fromHelper);
}

void RequestLanes::orderByWalk() {
    // Looked at first: helpers stopped by the cap call it again and again,
    // and a write would take the line every push and take reads.
    if (ordered_.load(std::memory_order_relaxed) ||
        ordered_.exchange(true, std::memory_order_relaxed) || count_ == 0) {
        return;
    }
    {
        const ScopedLock lock(lanes_[0].lock);
        lanes_[0].queue.orderByWalk();
    }
    // Every lane's slots join the one heap (a slot pushed meanwhile on a
    // helper's lane is taken from there once the heap is empty).
    std::vector<Slot> moved;
    for (unsigned k = 1; k < count_; ++k) {
        Lane& each = lanes_[k];
        try {
            const ScopedLock lock(each.lock);
            const std::size_t before = each.queue.size();
            moved.reserve(before);
            while (!each.queue.empty()) moved.push_back(each.queue.pop());
            resized(each, before);
        } catch (const std::bad_alloc&) {
            continue;  // left on its lane, taken from there later
        }
        try {
            push(0, moved, nullptr);
        } catch (const std::bad_alloc&) {
            // Not queued: the walk's thread lists them when it gets there.
        }
        moved.clear();
    }
}
