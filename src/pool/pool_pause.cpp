#include "pool/pool_pause.hpp"

bool PoolPause::busyUnlessPaused() {
    busy();
    if (!paused()) return true;
    done();
    return false;
}

std::unique_lock<std::mutex> PoolPause::pause() {
    // Pairs with a helper's count of itself busy before it reads paused_.
    paused_.store(true);
    std::unique_lock lock(lock_);
    done_.wait(lock, [&] { return busy_.load() == 0 && keeping_.load() == 0; });
    return lock;
}

void PoolPause::release(std::atomic<unsigned>& count) {
    if (count.fetch_sub(1) == 1 && paused()) {
        const std::lock_guard lock(lock_);
        done_.notify_all();
    }
}
