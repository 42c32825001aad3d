#include "walk/remote_proxies.hpp"

#include "walk/pool_plan.hpp"
#include "walk/remote_helpers.hpp"

void RemoteProxies::start() {
    if (remote_ == nullptr) return;
    const unsigned count = remote_->proxies();
    try {
        starts_.reserve(count);
        threads_.reserve(count);
        for (unsigned k = 0; k < count; ++k) starts_.push_back(Start{this, k});
    } catch (...) {
        starts_.clear();  // no proxies: the pool's own threads do it all
    }
    for (Start& start : starts_) {
        SystemThread thread;
        if (startThread(&RemoteProxies::run, &start, proxyStackBytes, thread) != 0) break;
        threads_.push_back(thread);  // reserved: no allocation
    }
}

void RemoteProxies::joinAll() {
    for (SystemThread& thread : threads_) joinThread(thread);
    threads_.clear();
}

void* RemoteProxies::run(void* start) {
    const Start& own = *static_cast<Start*>(start);
    try {
        own.proxies->serve(own.index);
    } catch (...) {
        // serve() leaves no slot claimed when anything throws out of it.
    }
    return nullptr;
}

void RemoteProxies::serve(unsigned index) {
    for (;;) {
        const std::shared_ptr<PoolSlot> slot = pool_.awaitForProxy(ready_);
        if (!slot) return;
        slot->from.reset();  // opened by its path on the other side
        Listing listing;
        bool made = false;
        try {
            made = remote_->list(index, childRequest(slot->path, slot->self, slot->throughLinks),
                                 rule_, listing);
        } catch (...) {
            // Not had: the walk's thread makes it.
        }
        pool_.settleForProxy(*slot, listing, made);
        if (!made) return;  // what it would have taken is left to the others
    }
}
