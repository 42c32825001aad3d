#include "walk/prefetch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "sys/platform.hpp"
#include "sys/system_calls.hpp"
#include "walk/path.hpp"
#include "walk/remote_helpers.hpp"

namespace {

// Directories offered and not yet started are held to this many; past it
// the walk's thread lists the rest itself and offers their contents later.
constexpr std::size_t maxQueued = 16384;
// What a helper holds besides the listings counted against the cap: its
// stack, its read buffer, the keys and results it keeps between listings,
// and the rest of its Lister and ReadCheck, rounded up.
constexpr std::size_t helperBytes = std::size_t{1} << 20;
// A helper's Lister keeps the keys and results of this many names between
// listings (about 220 KiB); a larger directory's are given back at once.
constexpr std::size_t helperKeptNames = 4096;
// Under this much unmapped address space per thread, the allocator's
// arenas (each reserves 64 MiB when it is made) could take it all.
constexpr std::size_t arenaReserve = std::size_t{128} << 20;
// The directory it lists, the one it listed last (kept open), a file
// opened for a moment to check it, and one directory the pool keeps open
// for its helpers (see sharedFromLevels).
constexpr unsigned descriptorsPerHelper = 4;
// Every this many listings taken, the walk's thread looks at whether a
// helper is to be woken or added.
constexpr std::size_t nudgeEvery = 16;
// The stack of a proxy thread, which calls into the remote helpers' own
// messaging library.
constexpr std::size_t proxyStackBytes = std::size_t{1} << 20;

// Whether the listing started at `startedAt`, when the thread had used
// `before`, waited: the thread gave up its CPU, for `after` or longer in
// all (wall time over CPU time); every listing when `after` is 0.
bool waitedFor(const ThreadUsage& before, std::chrono::steady_clock::time_point startedAt,
               std::chrono::nanoseconds after) {
    if (after.count() == 0) return true;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - startedAt)
                          .count();
    // A listing that took less than that in all waited less: no second
    // query, the warm cache's common case.
    if (wall < after.count()) return false;
    const ThreadUsage now = threadUsage();
    if (now.waits == before.waits) return false;
    const auto cpu = static_cast<std::int64_t>(now.cpuNanoseconds - before.cpuNanoseconds);
    return wall - cpu >= after.count();
}

// Whether the directory at `path` is deep enough to be kept open for its
// subdirectories (see sharedFromLevels).
bool deepEnoughToShare(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1 >=
           sharedFromLevels;
}

}  // namespace

PoolPlan planPool(bool remote) {
    PoolPlan plan;
    plan.byteCap = prefetchBytes;
    const unsigned cpus = usableCpus();
    if (cpus <= 1) return plan;
    // From ownCpuFrom CPUs on, the walk's thread keeps one for itself.
    unsigned helpers = std::min(cpus >= ownCpuFrom ? cpus - 1 : cpus, maxHelpers);
    if (remote) helpers = std::max(helpers, maxRemoteHelpers);
    unsigned most = std::max(helpers, maxWaitingHelpers);
    if (const rlim_t files = softLimit(RLIMIT_NOFILE); files != RLIM_INFINITY) {
        const rlim_t used = descriptorsInUse(files);
        const rlim_t free = files > used ? files - used : 0;
        const rlim_t room =
            free > walkDescriptors ? (free - walkDescriptors) / descriptorsPerHelper : 0;
        helpers = static_cast<unsigned>(std::min<rlim_t>(helpers, room));
        most = static_cast<unsigned>(std::min<rlim_t>(most, room));
    }
    if (const rlim_t space = softLimit(RLIMIT_AS); helpers > 0 && space != RLIM_INFINITY) {
        const std::size_t mapped = mappedBytes();
        const std::size_t headroom = mapped == 0 || space <= mapped ? 0 : space - mapped;
        const std::size_t budget = headroom / 4;
        plan.byteCap = std::min(prefetchBytes, budget / 2);
        const std::size_t room = (budget - plan.byteCap) / helperBytes;
        helpers = static_cast<unsigned>(std::min<std::size_t>(helpers, room));
        most = static_cast<unsigned>(std::min<std::size_t>(most, room));
        plan.oneArena = headroom < (most + std::size_t{1}) * arenaReserve;
    }
    plan.helpers = helpers;
    plan.mostHelpers = helpers == 0 ? 0 : most;
    return plan;
}

unsigned heldDirectoryBudget(unsigned helpers) {
    const rlim_t files = softLimit(RLIMIT_NOFILE);
    if (files == RLIM_INFINITY) return maxHeldDirectories;
    const rlim_t used = descriptorsInUse(files);
    const rlim_t taken = used + walkDescriptors + rlim_t{helpers} * descriptorsPerHelper;
    if (files <= taken) return 0;
    return static_cast<unsigned>(std::min<rlim_t>(files - taken, maxHeldDirectories));
}

Prefetcher::Prefetcher(unsigned helpers, const ShowRule& rule, std::size_t byteCap, bool oneArena,
                       unsigned mostHelpers, std::chrono::nanoseconds waitedAfter,
                       RemoteHelpers* remote)
    : rule_(rule),
      byteCap_(byteCap),
      plannedHelpers_(helpers),
      mostHelpers_(std::max(helpers, mostHelpers)),
      waitedAfter_(waitedAfter),
      owner_(std::this_thread::get_id()),
      remote_(remote) {
    if (helpers == 0 && remote_ == nullptr) return;
    if (oneArena) useOneAllocatorArena();
    try {
        threads_.reserve(mostHelpers_);
        parents_.reserve(mostHelpers_);
        sleeping_.reserve(mostHelpers_);
        bells_ = std::make_unique<Bell[]>(mostHelpers_);
        mostParents_ = mostHelpers_;
    } catch (...) {
        return;  // no helpers: the walk's thread does it all
    }
    if (remote_ != nullptr) {
        const unsigned count = remote_->proxies();
        try {
            proxyStarts_.reserve(count);
            proxies_.reserve(count);
            for (unsigned k = 0; k < count; ++k) proxyStarts_.push_back(Proxy{this, k});
        } catch (...) {
            proxyStarts_.clear();  // no proxies: the pool's own threads do it all
        }
        for (Proxy& start : proxyStarts_) {
            SystemThread thread;
            if (startThread(&Prefetcher::runProxy, &start, proxyStackBytes, thread) != 0) break;
            proxies_.push_back(thread);  // reserved: no allocation
        }
    }
    // Each when there is work for it (see claimHelper), so that a chain of
    // directories or a small tree starts no more than it uses.
}

void Prefetcher::addHelper() {
    if (refused_ || threads_.size() >= threads_.capacity()) return;  // reserved: no allocation
    SystemThread thread;
    if (startThread(&Prefetcher::run, this, helperStackBytes, thread) != 0) {
        refused_ = true;  // fewer helpers: the walk's thread does the rest
        return;
    }
    threads_.push_back(thread);
    running_.store(static_cast<unsigned>(threads_.size()), std::memory_order_relaxed);
}

bool Prefetcher::claimHelper() {
    // A helper being woken is as good as busy.
    if (refused_ || threads_.size() >= mostHelpers_ || !sleeping_.empty() || queue_.empty()) {
        return false;
    }
    if (threads_.size() < plannedHelpers_) return true;  // every helper is busy: the next one
    if (waited_.load(std::memory_order_relaxed) < waitsPerAddedHelper) return false;
    waited_.store(0, std::memory_order_relaxed);
    orderQueue();
    return true;
}

Prefetcher::~Prefetcher() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        ringAll();
        wakeProxies();
    }
    for (SystemThread& thread : threads_) joinThread(thread);
    for (SystemThread& thread : proxies_) joinThread(thread);
}

void* Prefetcher::runProxy(void* proxy) {
    const Proxy& start = *static_cast<Proxy*>(proxy);
    try {
        start.pool->proxy(start.index);
    } catch (...) {
        // proxy() leaves no slot claimed when anything throws out of it.
    }
    return nullptr;
}

void Prefetcher::proxy(unsigned index) {
    Growth growth(*this);
    std::unique_lock lock(mutex_);
    for (;;) {
        proxyReady_.wait(lock, [&] { return stop_ || (!queue_.empty() && !full()); });
        if (stop_) return;
        const std::shared_ptr<Slot> slot = popTop();
        State queued = State::queued;
        if (!slot->state.compare_exchange_strong(queued, State::making,
                                                 std::memory_order_acq_rel)) {
            continue;  // the walk's thread makes it, or made it
        }
        lock.unlock();
        const bool answered = makeRemote(*slot, index, growth);
        lock.lock();
        if (!answered) return;  // what it would have taken is left to the others
    }
}

void Prefetcher::wakeProxies() {
    if (remote_ != nullptr) proxyReady_.notify_all();
}

void* Prefetcher::run(void* pool) {
    try {
        static_cast<Prefetcher*>(pool)->help();
    } catch (...) {
        // help() leaves no slot or range claimed when anything throws out of it.
    }
    return nullptr;
}

Prefetcher::Order Prefetcher::Order::below(const Order& parent, std::size_t depth,
                                           std::size_t position) {
    Order order = parent;
    if (depth >= 1 && depth <= orderLevels) {
        order.at[depth - 1] = static_cast<std::uint32_t>(
            std::min<std::size_t>(position + 1, std::numeric_limits<std::uint32_t>::max()));
    }
    return order;
}

bool Prefetcher::Later::operator()(const std::shared_ptr<Slot>& a,
                                   const std::shared_ptr<Slot>& b) const {
    if (ordered && a->order.at != b->order.at) return b->order.at < a->order.at;
    return a->offered < b->offered;
}

const std::shared_ptr<Prefetcher::Slot>& Prefetcher::top() const {
    return ordered_ ? queue_.front() : queue_.back();
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::popTop() {
    if (ordered_) std::pop_heap(queue_.begin(), queue_.end(), Later{true});
    std::shared_ptr<Slot> slot = std::move(queue_.back());
    queue_.pop_back();
    return slot;
}

void Prefetcher::orderQueue() {
    if (ordered_) return;
    ordered_ = true;
    std::make_heap(queue_.begin(), queue_.end(), Later{true});
}

Prefetcher::Batch Prefetcher::slotsFor(const std::string& path, std::size_t depth,
                                       const Order& order, const Listing& listing,
                                       const Ancestry& chain, bool first, std::size_t* firstAt) {
    Batch batch;
    auto end = listing.entries.rend();
    if (!first) {
        // The first subdirectory in walk order is the last one here.
        auto firstIn = listing.entries.begin();
        while (firstIn != listing.entries.end() &&
               descentInto(listing, *firstIn, chain) != Descent::enter) {
            ++firstIn;
        }
        if (firstIn == listing.entries.end()) return batch;
        if (firstAt != nullptr) {
            *firstAt = static_cast<std::size_t>(firstIn - listing.entries.begin());
        }
        end = std::make_reverse_iterator(firstIn + 1);
    }
    for (auto entry = listing.entries.rbegin(); entry != end; ++entry) {
        if (batch.size() >= maxQueued) break;
        if (descentInto(listing, *entry, chain) != Descent::enter) continue;
        auto slot = std::make_shared<Slot>();
        slot->path = path;
        slot->parentLength = path.size();
        appendEntry(slot->path, listing.name(*entry));
        slot->self = listing.identities[entry->identity];
        slot->throughLinks = listing.childThroughLinks(*entry);
        slot->parent = chain;
        slot->depth = depth + 1;
        slot->order = Order::below(order, depth + 1,
                                   static_cast<std::size_t>(listing.entries.rend() - entry - 1));
        batch.push_back(std::move(slot));
    }
    return batch;
}

std::shared_ptr<Prefetcher::Parent> Prefetcher::share(const std::string& path,
                                                      Descriptor& directory, const Batch& batch) {
    if (!directory || batch.empty() || !deepEnoughToShare(path)) return nullptr;
    if (parentsOpen_.fetch_add(1, std::memory_order_relaxed) >= mostParents_) {
        parentsOpen_.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    std::shared_ptr<Parent> parent;
    try {
        parent = std::make_shared<Parent>(parentsOpen_);
    } catch (const std::bad_alloc&) {
        parentsOpen_.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    parent->directory.reset(directory.release());
    for (const std::shared_ptr<Slot>& slot : batch) slot->from = parent;
    return parent;
}

void Prefetcher::enlist(const std::shared_ptr<Parent>& parent) {
    if (!parent) return;
    if (parents_.size() == parents_.capacity()) {
        // At most mostParents_ live, so pruning makes room.
        std::erase_if(parents_, [](const std::weak_ptr<Parent>& p) { return p.expired(); });
    }
    parents_.push_back(parent);  // within the reserved capacity: no allocation
}

void Prefetcher::push(const Batch& batch) {
    // Slots claimed by the walk's thread while queued leave from the top.
    while (!queue_.empty() && top()->state.load(std::memory_order_relaxed) != State::queued) {
        popTop();
    }
    for (const std::shared_ptr<Slot>& slot : batch) {
        if (queue_.size() >= maxQueued) return;
        slot->offered = ++offered_;
        queue_.push_back(slot);
        if (ordered_) std::push_heap(queue_.begin(), queue_.end(), Later{true});
    }
}

bool Prefetcher::count(std::size_t& counted, std::size_t bytes) {
    // Unsigned arithmetic: a listing that shrank adds a negative change.
    const std::size_t change = bytes - counted;
    const std::size_t total = heldBytes_.fetch_add(change, std::memory_order_relaxed) + change;
    if (total > byteCap_) {
        heldBytes_.fetch_sub(bytes, std::memory_order_relaxed);
        counted = 0;
        return false;
    }
    counted = bytes;
    std::size_t peak = peakBytes_.load(std::memory_order_relaxed);
    while (total > peak &&
           !peakBytes_.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
    }
    return true;
}

Prefetcher::Bell* Prefetcher::claimWake() {
    if (sleeping_.empty() || !workWaiting()) return nullptr;
    Bell* const bell = sleeping_.back();
    sleeping_.pop_back();
    return bell;
}

void Prefetcher::ringAll() {
    for (Bell* bell : sleeping_) ring(bell);
    sleeping_.clear();
}

void Prefetcher::ring(Bell* bell) {
    if (bell == nullptr) return;
    bell->rung.store(1, std::memory_order_release);
    bell->rung.notify_one();
}

void Prefetcher::offer(std::size_t depth, const std::string& path, const Listing& listing,
                       const Ancestry& chain, int directory) {
    // The directories at `depth` and below are ones the walk has left.
    if (frames_.size() > depth) frames_.resize(depth);
    const Order order = depth == 0 ? Order{} : entered_;
    Batch batch;
    try {
        std::size_t first = 0;
        batch = slotsFor(path, depth, order, listing, chain, false, &first);  // see above
        frames_.resize(depth);  // those above without one of their own
        frames_.push_back(Frame{batch, batch.size(), order, first});
    } catch (const std::bad_alloc&) {
        return;  // not offered: the walk's thread lists them when it gets there
    }
    if (batch.empty()) return;
    std::shared_ptr<Parent> parent;
    if (directory >= 0 && deepEnoughToShare(path)) {
        Descriptor own(duplicateDescriptor(directory));
        parent = share(path, own, batch);
    }
    Bell* wake;
    bool add;
    {
        const std::lock_guard lock(mutex_);
        enlist(parent);
        try {
            push(batch);
        } catch (const std::bad_alloc&) {
            // The rest is not offered: the walk's thread lists it when it gets there.
        }
        wake = claimWake();
        add = claimHelper();
        wakeProxies();
    }
    ring(wake);
    if (add) addHelper();
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::slotOf(std::size_t depth, const std::string& path) {
    // The directories at `depth` and below are ones the walk has left.
    if (frames_.size() > depth) frames_.resize(depth);
    entered_ = Order{};
    if (depth == 0 || frames_.size() < depth) return nullptr;
    Frame& frame = frames_[depth - 1];
    for (std::size_t k = frame.remaining; k-- > 0;) {
        if (frame.children[k]->path == path) {
            frame.remaining = k;
            entered_ = frame.children[k]->order;
            return std::move(frame.children[k]);
        }
    }
    // Not offered: the first subdirectory, as a rule (see offer).
    entered_ = Order::below(frame.order, depth, frame.first);
    return nullptr;
}

void Prefetcher::nudge() {
    Bell* wake;
    bool add;
    {
        const std::lock_guard lock(mutex_);
        wake = claimWake();
        add = claimHelper();
        wakeProxies();
    }
    ring(wake);
    if (add) addHelper();
}

bool Prefetcher::take(std::size_t depth, const std::string& path, Listing& out) {
    const std::shared_ptr<Slot> slot = slotOf(depth, path);
    if (!slot) return false;
    State state = State::queued;
    // Not started: made here, and passed by the helper that pops it.
    if (slot->state.compare_exchange_strong(state, State::failed, std::memory_order_acq_rel)) {
        slot->from.reset();
        return false;
    }
    if (state == State::making) {
        // Nearly done, as often as not: watched for a moment before sleeping.
        const auto until = std::chrono::steady_clock::now() + awaitSpin;
        while ((state = slot->state.load(std::memory_order_acquire)) == State::making &&
               std::chrono::steady_clock::now() < until) {
        }
        while (state == State::making) {
            slot->state.wait(State::making, std::memory_order_acquire);
            state = slot->state.load(std::memory_order_acquire);
        }
    }
    if (state != State::made) return false;
    const std::size_t before = heldBytes_.fetch_sub(slot->bytes, std::memory_order_relaxed);
    out = std::move(slot->listing);
    try {
        frames_.push_back(Frame{std::move(slot->children), 0, slot->order, 0});
        frames_.back().remaining = frames_.back().children.size();
    } catch (const std::bad_alloc&) {
        // Its subdirectories are not found: the walk's thread lists them itself.
    }
    const std::size_t taken = taken_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The room it leaves under the cap may be what the helpers wait for;
    // and now and then, whether they are too few is looked at.
    if (before >= byteCap_ || taken % nudgeEvery == 0) nudge();
    return true;
}

void Prefetcher::pause() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    done_.wait(lock, [&] { return busy_ == 0 && keeping_ == 0; });
    // No helper reads them now; their slots are opened by their paths.
    for (const std::weak_ptr<Parent>& kept : parents_) {
        if (const std::shared_ptr<Parent> parent = kept.lock()) parent->directory.close();
    }
    parents_.clear();
}

void Prefetcher::resume() {
    const std::lock_guard lock(mutex_);
    paused_ = false;
    ringAll();
    wakeProxies();
}

std::size_t Prefetcher::peakBytesAhead() const {
    return peakBytes_.load(std::memory_order_relaxed);
}

std::size_t Prefetcher::listingsTaken() const { return taken_.load(std::memory_order_relaxed); }

bool Prefetcher::Growth::allow(std::size_t bytes) { return pool_.count(counted, bytes); }

std::shared_ptr<Prefetcher::Slot> Prefetcher::make(Slot& slot, Lister& lister, Growth& growth,
                                                   Kept& kept) {
    Listing listing;
    bool made = true;
    Descriptor next;
    ListRequest request = childRequest(slot.path, slot.self, slot.throughLinks);
    request.keep = &next;
    std::string_view name = std::string_view(slot.path).substr(slot.parentLength);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (slot.from && slot.from->directory) {
        // Opened by its name in the directory holding it, kept open for it.
        request.from = slot.from->directory.get();
        request.relative = name;
        openedFromKept_.fetch_add(1, std::memory_order_relaxed);
    } else if (kept.directory && kept.path.size() == slot.parentLength &&
               slot.path.compare(0, slot.parentLength, kept.path) == 0) {
        // A subdirectory of the one listed last: opened by its name in it.
        request.from = kept.directory.get();
        request.relative = name;
    }
    const ThreadUsage usedBefore = threadUsage();
    const auto startedAt = std::chrono::steady_clock::now();
    try {
        lister.list(request, rule_, listing, this, &growth);
        if (waitedFor(usedBefore, startedAt, waitedAfter_))
            waited_.fetch_add(1, std::memory_order_relaxed);
    } catch (...) {
        made = false;  // the walk's thread makes it again and meets the failure itself
    }
    slot.from.reset();
    return settle(slot, listing, made, growth, next, kept);
}

bool Prefetcher::makeRemote(Slot& slot, unsigned index, Growth& growth) {
    slot.from.reset();  // opened by its path on the other side
    Listing listing;
    bool made = false;
    try {
        made = remote_->list(index, childRequest(slot.path, slot.self, slot.throughLinks), rule_,
                             listing);
    } catch (...) {
        // Not had: the walk's thread makes it.
    }
    Descriptor none;
    Kept kept;
    settle(slot, listing, made, growth, none, kept);
    return made;
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::settle(Slot& slot, Listing& listing, bool made,
                                                     Growth& growth, Descriptor& next, Kept& kept) {
    const bool fits = made && !listing.descriptorShortage && !listing.givenUp &&
                      count(growth.counted, listing.bytes());
    if (!fits) heldBytes_.fetch_sub(growth.counted, std::memory_order_relaxed);
    const std::size_t bytes = fits ? growth.counted : 0;
    growth.counted = 0;  // the slot's now, or given back
    Batch batch;
    if (fits) {
        // Until the slot is marked made, no other thread reads it.
        slot.listing = std::move(listing);
        slot.bytes = bytes;
        if (slot.listing.openError == 0) {
            try {
                batch = slotsFor(slot.path, slot.depth, slot.order, slot.listing,
                                 Ancestry(slot.self, slot.parent), true);
            } catch (...) {
                // Not offered: the walk's thread lists them when it gets there.
            }
        }
    }
    // Deep enough, it stays open for all of them; otherwise this helper
    // keeps it for the first.
    const std::shared_ptr<Parent> parent = share(slot.path, next, batch);
    std::shared_ptr<Slot> following;
    std::unique_lock lock(mutex_);
    if (!batch.empty()) {
        try {
            enlist(parent);
            push(batch);
            const bool opener = next || parent;
            if (next) {
                kept.path = slot.path;
                if (!kept.directory) ++keeping_;
                kept.directory.reset(next.release());
            }
            if (opener) {
                // Its first subdirectory is needed soonest: this helper
                // goes on with it at once, from the directory kept open,
                // and the walk waits for it rather than making it anew.
                State queued = State::queued;
                if (!stop_ && !paused_ && ranges_.empty() && !full() && !queue_.empty() &&
                    top()->parentLength == slot.path.size() &&
                    top()->path.compare(0, slot.path.size(), slot.path) == 0 &&
                    top()->state.compare_exchange_strong(queued, State::making,
                                                         std::memory_order_acq_rel)) {
                    following = popTop();
                }
            }
        } catch (...) {
            // Not offered: the walk's thread lists them when it gets there.
        }
    }
    // What it offered, or the room it left under the cap, is for the others.
    Bell* const wake = claimWake();
    wakeProxies();
    lock.unlock();
    slot.children = std::move(batch);
    slot.state.store(fits ? State::made : State::failed, std::memory_order_release);
    slot.state.notify_one();  // the walk's thread, if it sleeps on it
    ring(wake);
    return following;
}

void Prefetcher::help() {
    std::unique_ptr<Lister> lister;
    std::unique_ptr<ReadCheck> check;
    try {
        lister = std::make_unique<Lister>(helperKeptNames);
        check = std::make_unique<ReadCheck>();
    } catch (...) {
        return;  // this helper never starts; the others and the walk's thread go on
    }
    Growth growth(*this);
    Kept kept;
    Bell& bell = bells_[bellsTaken_.fetch_add(1, std::memory_order_relaxed)];
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return stop_ || workWaiting(); };
    for (;;) {
        if (!ready()) {
            if (kept.directory) {
                // No directory is kept open while waiting, nor while paused.
                kept.directory.close();
                if (--keeping_ == 0 && paused_) done_.notify_all();
            }
            // Rung, once, by whoever takes the bell from sleeping_.
            bell.rung.store(0, std::memory_order_relaxed);
            sleeping_.push_back(&bell);  // within the reserved capacity
            lock.unlock();
            while (bell.rung.load(std::memory_order_acquire) == 0) {
                bell.rung.wait(0, std::memory_order_acquire);
            }
            lock.lock();
            continue;
        }
        if (stop_) {
            if (kept.directory) --keeping_;
            return;
        }
        if (!ranges_.empty()) {
            Ranges& ranges = *ranges_.back();
            std::size_t begin, end;
            if (claim(ranges, begin, end)) {
                ++busy_;
                Bell* const wake = claimWake();
                lock.unlock();
                ring(wake);
                runRange(ranges, begin, end, *check, false);
                lock.lock();
                if (--busy_ == 0 && paused_) done_.notify_all();
            }
            continue;
        }
        const std::shared_ptr<Slot> slot = popTop();
        State queued = State::queued;
        if (!slot->state.compare_exchange_strong(queued, State::making,
                                                 std::memory_order_acq_rel)) {
            continue;  // the walk's thread makes it, or made it
        }
        ++busy_;
        Bell* const wake = claimWake();
        lock.unlock();
        ring(wake);
        for (std::shared_ptr<Slot> making = slot; making;) {
            making = make(*making, *lister, growth, kept);
        }
        lock.lock();
        if (--busy_ == 0 && paused_) done_.notify_all();
    }
}

bool Prefetcher::claim(Ranges& ranges, std::size_t& begin, std::size_t& end) {
    const auto drop = [&] {
        const auto at = std::find(ranges_.begin(), ranges_.end(), &ranges);
        if (at != ranges_.end()) ranges_.erase(at);
    };
    if (ranges.next >= ranges.count) {
        drop();
        return false;
    }
    begin = ranges.next;
    end = std::min(ranges.count, begin + ranges.chunk);
    ranges.next = end;
    ++ranges.running;
    if (ranges.next >= ranges.count) drop();
    return true;
}

void Prefetcher::runRange(Ranges& ranges, std::size_t begin, std::size_t end, ReadCheck& check,
                          bool owner) {
    std::exception_ptr error;
    bool failed = false;
    try {
        (*ranges.job)(begin, end, check);
    } catch (...) {
        // A helper's failure is not the walk's: the caller runs the range
        // again itself. The caller's own is rethrown to it.
        failed = true;
        if (owner) error = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (failed && !owner) (*ranges.redo)[begin / ranges.chunk] = 1;
    if (error && !ranges.error) ranges.error = error;
    if (--ranges.running == 0 && ranges.next >= ranges.count && ranges.awaited) {
        done_.notify_all();
    }
}

void Prefetcher::split(std::size_t count, const Job& job, ReadCheck& own) {
    // A directory worth sharing out has work for every planned helper.
    if (std::this_thread::get_id() == owner_) {
        while (threads_.size() < plannedHelpers_ && !refused_) addHelper();
    }
    const std::size_t parts = 8 * (static_cast<std::size_t>(helpers()) + 1);
    const std::size_t chunk = std::max<std::size_t>(256, (count + parts - 1) / parts);
    std::vector<char> redo((count + chunk - 1) / chunk, 0);
    Ranges ranges{&job, count, chunk, &redo, 0, 0, false, nullptr};
    Bell* wake;
    {
        const std::lock_guard lock(mutex_);
        ranges_.push_back(&ranges);
        wake = claimWake();
    }
    ring(wake);
    for (;;) {
        std::size_t begin, end;
        {
            const std::lock_guard lock(mutex_);
            if (!claim(ranges, begin, end)) break;
        }
        runRange(ranges, begin, end, own, true);
    }
    {
        std::unique_lock lock(mutex_);
        ranges.awaited = true;
        done_.wait(lock, [&] { return ranges.running == 0; });
        if (ranges.error) std::rethrow_exception(ranges.error);
    }
    for (std::size_t k = 0; k < redo.size(); ++k) {
        if (redo[k]) job(k * chunk, std::min(count, (k + 1) * chunk), own);
    }
}
