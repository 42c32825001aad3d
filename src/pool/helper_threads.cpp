#include "pool/helper_threads.hpp"

#include <algorithm>
#include <cstdint>

#include "sys/scoped_lock.hpp"

void HelperThreads::reserve() {
    threads_.reserve(most_);
    sleeping_.reserve(most_);
    bells_ = std::make_unique<Bell[]>(most_);
}

void HelperThreads::start(void* (*entry)(void*), void* arg, std::size_t stackBytes) {
    if (refused_ || threads_.size() >= threads_.capacity()) return;  // reserved: no allocation
    SystemThread thread;
    if (startThread(entry, arg, stackBytes, thread) != 0) {
        refused_ = true;  // fewer helpers: the walk's thread does the rest
        return;
    }
    threads_.push_back(thread);
    running_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
}

void HelperThreads::startPlanned(void* (*entry)(void*), void* arg, std::size_t stackBytes) {
    while (threads_.size() < planned_ && !refused_) start(entry, arg, stackBytes);
}

HelperThreads::Start HelperThreads::claimStart(bool queued) {
    // A helper being woken is as good as busy.
    if (refused_ || threads_.size() >= most_ || sleepers() > 0 || !queued) {
        return Start::none;
    }
    if (threads_.size() < planned_) return Start::planned;  // every helper is busy: the next one
    if (waited_.load(std::memory_order_relaxed) < waitsPerAddedHelper) return Start::none;
    waited_.store(0, std::memory_order_relaxed);
    return Start::forWaits;
}

bool HelperThreads::WaitWatch::waited(std::chrono::nanoseconds after) const {
    if (after.count() == 0) return true;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - startedAt_)
                          .count();
    // A listing that took less than that in all waited less: no second
    // query, the warm cache's common case.
    if (wall < after.count()) return false;
    const ThreadUsage now = threadUsage();
    if (now.waits == before_.waits) return false;
    const auto cpu = static_cast<std::int64_t>(now.cpuNanoseconds - before_.cpuNanoseconds);
    return wall - cpu >= after.count();
}

void HelperThreads::joinAll() {
    for (SystemThread& thread : threads_) joinThread(thread);
}

void HelperThreads::goingToSleep(Bell& bell) {
    // Nobody rings it before it is on the list, taken under the lock below.
    bell.rung.reset(static_cast<unsigned>(Rung::none));
    const ScopedLock lock(sleepLock_);
    sleeping_.push_back(&bell);  // within the reserved capacity
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
}

bool HelperThreads::cancelSleep(Bell& bell) {
    const ScopedLock lock(sleepLock_);
    const auto at = std::find(sleeping_.begin(), sleeping_.end(), &bell);
    if (at == sleeping_.end()) return false;
    sleeping_.erase(at);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

HelperThreads::Rung HelperThreads::sleep(Bell& bell) {
    return static_cast<Rung>(bell.rung.sleep(static_cast<unsigned>(Rung::none)));
}

namespace {

void ringWith(HelperThreads::Bell* bell, HelperThreads::Rung rung) {
    bell->rung.set(static_cast<unsigned>(rung));
}

}  // namespace

bool HelperThreads::wakeOne() {
    if (sleepers() == 0) return false;
    Bell* bell;
    {
        const ScopedLock lock(sleepLock_);
        if (sleeping_.empty()) return false;
        bell = sleeping_.back();
        sleeping_.pop_back();
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    ringWith(bell, Rung::toSearch);
    return true;
}

void HelperThreads::wakeAll() {
    const ScopedLock lock(sleepLock_);
    for (Bell* bell : sleeping_) ringWith(bell, Rung::toLook);
    sleeping_.clear();
    sleepers_.store(0, std::memory_order_seq_cst);
}
