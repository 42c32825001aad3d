#include "prefetch.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "path.hpp"
#include "platform.hpp"

namespace {

// Directories offered and not yet started are held to this many; past it
// the walk's thread lists the rest itself and offers their contents later.
constexpr std::size_t maxQueued = 16384;
// Descriptors kept for the walk's own thread, the standard streams and the
// document; each helper needs two more.
constexpr rlim_t reservedDescriptors = 16;

}  // namespace

bool onChain(const Ancestry* chain, const Identity& identity) {
    for (; chain != nullptr; chain = chain->parent.get()) {
        if (chain->self == identity) return true;
    }
    return false;
}

unsigned walkHelpers(bool remote) {
    const unsigned cpus = usableCpus();
    if (cpus <= 1) return 0;
    unsigned helpers = remote ? maxRemoteHelpers : std::min(cpus, maxHelpers);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const rlim_t room =
            limit.rlim_cur > reservedDescriptors ? (limit.rlim_cur - reservedDescriptors) / 2 : 0;
        helpers = static_cast<unsigned>(std::min<rlim_t>(helpers, room));
    }
    return helpers;
}

Prefetcher::Prefetcher(unsigned helpers, const ShowRule& rule, std::size_t byteCap)
    : rule_(rule), byteCap_(byteCap) {
    try {
        threads_.reserve(helpers);
        for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
    } catch (...) {
        // Fewer helpers (none at worst): the walk's thread does the rest.
    }
}

Prefetcher::~Prefetcher() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void Prefetcher::push(const std::string& path, const Listing& listing,
                      const std::shared_ptr<const Ancestry>& chain) {
    while (!stack_.empty() && stack_.back()->state != State::queued) stack_.pop_back();
    for (auto entry = listing.entries.rbegin(); entry != listing.entries.rend(); ++entry) {
        if (stack_.size() >= maxQueued) return;
        if (entry->statError != 0 || entry->type != FileType::directory) continue;
        const Identity identity = listing.identities[entry->identity];
        if (onChain(chain.get(), identity)) continue;
        auto slot = std::make_shared<Slot>();
        slot->path = path;
        appendEntry(slot->path, listing.name(*entry));
        slot->self = identity;
        slot->throughLinks = listing.childThroughLinks(*entry);
        slot->parent = chain;
        if (!slots_.emplace(slot->path, slot).second) continue;
        stack_.push_back(std::move(slot));
    }
}

void Prefetcher::offer(const std::string& path, const Listing& listing,
                       const std::shared_ptr<const Ancestry>& chain) {
    {
        const std::lock_guard lock(mutex_);
        push(path, listing, chain);
    }
    work_.notify_all();
}

bool Prefetcher::take(const std::string& path, Listing& out) {
    std::unique_lock lock(mutex_);
    const auto found = slots_.find(path);
    if (found == slots_.end()) return false;
    const std::shared_ptr<Slot> slot = found->second;
    if (slot->state == State::queued) {
        slot->state = State::failed;  // a helper that pops it passes it by
        slots_.erase(found);
        return false;
    }
    done_.wait(lock, [&] { return slot->state != State::making; });
    slots_.erase(path);
    if (slot->state != State::made) return false;
    out = std::move(slot->listing);
    madeBytes_ -= slot->bytes;
    lock.unlock();
    work_.notify_all();
    return true;
}

void Prefetcher::make(Slot& slot, Lister& lister) {
    Listing listing;
    bool made = true;
    try {
        lister.list(ListRequest{slot.path, slot.path, false, false, slot.self, slot.throughLinks},
                    rule_, listing, this);
    } catch (...) {
        made = false;  // the walk's thread makes it again and meets the failure itself
    }
    const std::lock_guard lock(mutex_);
    if (!made || listing.descriptorShortage) {
        slot.state = State::failed;
    } else {
        slot.listing = std::move(listing);
        slot.bytes = slot.listing.bytes();
        madeBytes_ += slot.bytes;
        slot.state = State::made;
        if (slot.listing.openError == 0) {
            try {
                push(slot.path, slot.listing,
                     std::make_shared<const Ancestry>(Ancestry{slot.self, slot.parent}));
            } catch (...) {
                // Not offered: the walk's thread lists them when it gets there.
            }
        }
    }
    done_.notify_all();
}

void Prefetcher::help() {
    std::unique_ptr<Lister> lister;
    std::unique_ptr<ReadCheck> check;
    try {
        lister = std::make_unique<Lister>();
        check = std::make_unique<ReadCheck>();
    } catch (...) {
        return;  // this helper never starts; the others and the walk's thread go on
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] {
            return stop_ || !ranges_.empty() || (!stack_.empty() && madeBytes_ < byteCap_);
        });
        if (stop_) return;
        if (!ranges_.empty()) {
            Ranges& ranges = *ranges_.back();
            std::size_t begin, end;
            if (claim(ranges, begin, end)) {
                lock.unlock();
                runRange(ranges, begin, end, *check);
                lock.lock();
            }
            continue;
        }
        const std::shared_ptr<Slot> slot = std::move(stack_.back());
        stack_.pop_back();
        if (slot->state != State::queued) continue;
        slot->state = State::making;
        lock.unlock();
        make(*slot, *lister);
        work_.notify_all();  // it may have offered more
        lock.lock();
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

void Prefetcher::runRange(Ranges& ranges, std::size_t begin, std::size_t end, ReadCheck& check) {
    std::exception_ptr error;
    try {
        (*ranges.job)(begin, end, check);
    } catch (...) {
        error = std::current_exception();
    }
    const std::lock_guard lock(mutex_);
    if (error && !ranges.error) ranges.error = error;
    if (--ranges.running == 0 && ranges.next >= ranges.count) done_.notify_all();
}

void Prefetcher::split(std::size_t count, const Job& job, ReadCheck& own) {
    const std::size_t parts = 8 * (static_cast<std::size_t>(helpers()) + 1);
    Ranges ranges{&job, count, std::max<std::size_t>(256, count / parts), 0, 0, nullptr};
    {
        const std::lock_guard lock(mutex_);
        ranges_.push_back(&ranges);
    }
    work_.notify_all();
    for (;;) {
        std::size_t begin, end;
        {
            const std::lock_guard lock(mutex_);
            if (!claim(ranges, begin, end)) break;
        }
        runRange(ranges, begin, end, own);
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return ranges.running == 0; });
    if (ranges.error) std::rethrow_exception(ranges.error);
}
