#include "pool/pool_pause.hpp"

#include "sys/scoped_lock.hpp"

bool PoolPause::busyUnlessPaused() {
    busy();
    if (!paused()) return true;
    done();
    return false;
}

void PoolPause::pause() {
    // Pairs with a helper's count of itself busy before it reads paused_.
    paused_.store(true);
    while (busy_.load() != 0 || keeping_.load() != 0) lock_.wait(done_);
}

void PoolPause::release(std::atomic<unsigned>& count) {
    if (count.fetch_sub(1) == 1 && paused()) {
        const ScopedLock lock(lock_);
        done_.notify_all();
    }
}
