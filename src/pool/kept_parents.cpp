#include "pool/kept_parents.hpp"

#include <algorithm>
#include <new>

#include "sys/scoped_lock.hpp"

void KeptParents::reserve(unsigned most) {
    kept_.reserve(most);
    most_ = most;
}

bool KeptParents::deepEnough(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1 >=
           sharedFromLevels;
}

std::shared_ptr<KeptParent> KeptParents::share(
    const std::string& path, Descriptor& directory,
    const std::vector<std::shared_ptr<PoolSlot>>& batch) {
    if (!directory || batch.empty() || !deepEnough(path)) return nullptr;
    if (open_.fetch_add(1, std::memory_order_relaxed) >= most_) {
        open_.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::shared_ptr<KeptParent> parent;
    try {
        parent = std::make_shared<KeptParent>(open_);
    } catch (const std::bad_alloc&) {
        open_.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    parent->directory.reset(directory.release());
    for (const std::shared_ptr<PoolSlot>& slot : batch) slot->from = parent;
    return parent;
}

void KeptParents::enlist(const std::shared_ptr<KeptParent>& parent) {
    if (!parent) return;
    const ScopedLock lock(lock_);
    if (kept_.size() == kept_.capacity()) {
        // At most most_ live, so pruning makes room.
        std::erase_if(kept_, [](const std::weak_ptr<KeptParent>& p) { return p.expired(); });
    }
    kept_.push_back(parent);  // within the reserved capacity: no allocation
}

void KeptParents::closeAll() {
    const ScopedLock lock(lock_);
    for (const std::weak_ptr<KeptParent>& kept : kept_) {
        if (const std::shared_ptr<KeptParent> parent = kept.lock()) parent->directory.close();
    }
    kept_.clear();
}
