#include "pool/byte_cap.hpp"

#include <limits>

#include "sys/scoped_lock.hpp"

namespace {

// Counts `bytes` in place of `counted` in `held` unless that passes `cap`
// (and not `beyond`); `total` is what is held then.
bool tryCount(std::atomic<std::size_t>& held, std::size_t cap, std::size_t& counted,
              std::size_t bytes, bool beyond, std::size_t& total) {
    // Unsigned arithmetic: a listing that shrank adds a negative change.
    const std::size_t change = bytes - counted;
    total = held.fetch_add(change) + change;
    if (total > cap && !beyond && bytes > counted) {
        held.fetch_sub(change);
        return false;
    }
    counted = bytes;
    return true;
}

}  // namespace

std::size_t ByteCap::count(std::size_t& counted, std::size_t bytes, bool beyond) {
    std::size_t total = 0;
    if (tryCount(held_, cap_, counted, bytes, beyond, total)) return total;
    // What it added for a moment may have kept a waiter from its room.
    notifyRoom();
    return 0;
}

std::size_t ByteCap::awaitRoom(std::size_t& counted, std::size_t bytes,
                               const ListingHandoff& making,
                               const std::function<bool()>& elsewhere) {
    std::size_t total = 0;
    const ScopedLock lock(mutex_);
    if (bytes - counted < smallestNeed_.load()) smallestNeed_.store(bytes - counted);
    waiting_.fetch_add(1);
    while (!waitedEnough(counted, bytes, making, elsewhere, total)) mutex_.wait(room_);
    if (waiting_.fetch_sub(1) == 1) smallestNeed_.store(std::numeric_limits<std::size_t>::max());
    return total;
}

bool ByteCap::waitedEnough(std::size_t& counted, std::size_t bytes, const ListingHandoff& making,
                           const std::function<bool()>& elsewhere, std::size_t& total) {
    total = 0;
    if (halted_.load() || elsewhere()) return true;
    const bool beyond = making.awaited();
    // Looked at before it is counted, so that waiters retrying do not keep
    // one another from the room.
    if (!beyond && held_.load() + (bytes - counted) > cap_) return false;
    return tryCount(held_, cap_, counted, bytes, beyond, total);
}

void ByteCap::release(std::size_t bytes) {
    held_.fetch_sub(bytes);
    if (bytes != 0) notifyRoom();
}

bool ByteCap::taken(std::size_t bytes) {
    const bool wasFull = full();
    made_.fetch_sub(bytes);  // see full()
    release(bytes);
    return wasFull;
}

void ByteCap::wake() { notify(); }

void ByteCap::halt(bool halted) {
    halted_.store(halted);
    notify();
}

void ByteCap::notifyRoom() {
    if (waiting_.load() == 0) return;
    const std::size_t held = held_.load();
    if (held > cap_ || cap_ - held < smallestNeed_.load()) return;
    const ScopedLock lock(mutex_);
    room_.notify_all();
}

void ByteCap::notify() {
    if (waiting_.load() == 0) return;
    const ScopedLock lock(mutex_);
    room_.notify_all();
}
