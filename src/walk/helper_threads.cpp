#include "walk/helper_threads.hpp"

#include <cstdint>

#include "walk/pool_plan.hpp"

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
    if (refused_ || threads_.size() >= most_ || !sleeping_.empty() || !queued) {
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
    // 10 ms of wall time with 3 ms of CPU time leaves 7 ms off the CPU, enough for an `after` of 5
    // ms.
    return wall - cpu >= after.count();
}

void HelperThreads::joinAll() {
    for (SystemThread& thread : threads_) joinThread(thread);
}

void HelperThreads::goingToSleep(Bell& bell) {
    bell.rung.store(0, std::memory_order_relaxed);
    sleeping_.push_back(&bell);  // within the reserved capacity
}

void HelperThreads::sleep(Bell& bell) {
    while (bell.rung.load(std::memory_order_acquire) == 0) {
        bell.rung.wait(0, std::memory_order_acquire);
    }
}

HelperThreads::Bell* HelperThreads::claimWake(bool work) {
    if (sleeping_.empty() || !work) return nullptr;
    Bell* const bell = sleeping_.back();
    sleeping_.pop_back();
    return bell;
}

void HelperThreads::wakeAll() {
    for (Bell* bell : sleeping_) ring(bell);
    sleeping_.clear();
}

void HelperThreads::ring(Bell* bell) {
    if (bell == nullptr) return;
    bell->rung.store(1, std::memory_order_release);
    bell->rung.notify_one();
}
