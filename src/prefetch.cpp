#include "prefetch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "path.hpp"
#include "platform.hpp"
#include "system_calls.hpp"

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
// The directory it lists, the one it listed last (kept open), and a file
// opened for a moment to check it.
constexpr unsigned descriptorsPerHelper = 3;

}  // namespace

PoolPlan planPool(bool remote) {
    PoolPlan plan;
    plan.byteCap = prefetchBytes;
    const unsigned cpus = usableCpus();
    if (cpus <= 1) return plan;
    unsigned helpers = remote ? maxRemoteHelpers : std::min(cpus, maxHelpers);
    if (const rlim_t files = softLimit(RLIMIT_NOFILE); files != RLIM_INFINITY) {
        const rlim_t used = descriptorsInUse(files);
        const rlim_t free = files > used ? files - used : 0;
        const rlim_t room =
            free > walkDescriptors ? (free - walkDescriptors) / descriptorsPerHelper : 0;
        helpers = static_cast<unsigned>(std::min<rlim_t>(helpers, room));
    }
    if (const rlim_t space = softLimit(RLIMIT_AS); helpers > 0 && space != RLIM_INFINITY) {
        const std::size_t mapped = mappedBytes();
        const std::size_t headroom = mapped == 0 || space <= mapped ? 0 : space - mapped;
        const std::size_t budget = headroom / 4;
        plan.byteCap = std::min(prefetchBytes, budget / 2);
        const std::size_t room = (budget - plan.byteCap) / helperBytes;
        helpers = static_cast<unsigned>(std::min<std::size_t>(helpers, room));
        plan.oneArena = headroom < (helpers + std::size_t{1}) * arenaReserve;
    }
    plan.helpers = helpers;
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

Prefetcher::Prefetcher(unsigned helpers, const ShowRule& rule, std::size_t byteCap, bool oneArena)
    : rule_(rule), byteCap_(byteCap) {
    if (helpers == 0) return;
    if (oneArena) useOneAllocatorArena();
    try {
        threads_.reserve(helpers);
    } catch (...) {
        return;  // no helpers: the walk's thread does it all
    }
    for (unsigned i = 0; i < helpers; ++i) {
        SystemThread thread;
        // Fewer helpers (none at worst): the walk's thread does the rest.
        if (startThread(&Prefetcher::run, this, helperStackBytes, thread) != 0) break;
        threads_.push_back(thread);
    }
}

Prefetcher::~Prefetcher() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (SystemThread& thread : threads_) joinThread(thread);
}

void* Prefetcher::run(void* pool) {
    try {
        static_cast<Prefetcher*>(pool)->help();
    } catch (...) {
        // help() leaves no slot or range claimed when anything throws out of it.
    }
    return nullptr;
}

void Prefetcher::push(const std::string& path, const Listing& listing, const Ancestry& chain) {
    while (!stack_.empty() && stack_.back()->state != State::queued) stack_.pop_back();
    for (auto entry = listing.entries.rbegin(); entry != listing.entries.rend(); ++entry) {
        if (stack_.size() >= maxQueued) return;
        if (descentInto(listing, *entry, chain) != Descent::enter) continue;
        const Identity identity = listing.identities[entry->identity];
        auto slot = std::make_shared<Slot>();
        slot->path = path;
        slot->parentLength = path.size();
        appendEntry(slot->path, listing.name(*entry));
        slot->self = identity;
        slot->throughLinks = listing.childThroughLinks(*entry);
        slot->parent = chain;
        if (slots_.find(slot->path) != slots_.end()) continue;
        stack_.reserve(stack_.size() + 1);  // so that the slot is in both or in neither
        slots_.emplace(slot->path, slot);
        stack_.push_back(std::move(slot));
    }
}

void Prefetcher::offer(const std::string& path, const Listing& listing, const Ancestry& chain) {
    {
        const std::lock_guard lock(mutex_);
        try {
            push(path, listing, chain);
        } catch (const std::bad_alloc&) {
            // The rest is not offered: the walk's thread lists it when it gets there.
        }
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
    ++taken_;
    // Helpers can wait on the cap only while there is something to make.
    const bool wake = !stack_.empty();
    lock.unlock();
    if (wake) work_.notify_all();
    return true;
}

void Prefetcher::pause() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    done_.wait(lock, [&] { return busy_ == 0 && keeping_ == 0; });
}

void Prefetcher::resume() {
    {
        const std::lock_guard lock(mutex_);
        paused_ = false;
    }
    work_.notify_all();
}

std::size_t Prefetcher::peakBytesAhead() const {
    const std::lock_guard lock(mutex_);
    return peakBytes_;
}

std::size_t Prefetcher::listingsTaken() const {
    const std::lock_guard lock(mutex_);
    return taken_;
}

bool Prefetcher::Growth::allow(std::size_t bytes) {
    const std::lock_guard lock(pool_.mutex_);
    pool_.makingBytes_ -= counted;
    counted = 0;
    if (pool_.ahead() + bytes > pool_.byteCap_) return false;
    counted = bytes;
    pool_.makingBytes_ += bytes;
    pool_.notePeak();
    return true;
}

std::shared_ptr<Prefetcher::Slot> Prefetcher::make(Slot& slot, Lister& lister, Growth& growth,
                                                   Kept& kept) {
    Listing listing;
    bool made = true;
    Descriptor next;
    ListRequest request = childRequest(slot.path, slot.self, slot.throughLinks);
    request.keep = &next;
    if (kept.directory && kept.path.size() == slot.parentLength &&
        slot.path.compare(0, slot.parentLength, kept.path) == 0) {
        // A subdirectory of the one listed last: opened by its name in it.
        std::string_view name = std::string_view(slot.path).substr(slot.parentLength);
        if (!name.empty() && name.front() == '/') name.remove_prefix(1);
        request.from = kept.directory.get();
        request.relative = name;
    }
    try {
        lister.list(request, rule_, listing, this, &growth);
    } catch (...) {
        made = false;  // the walk's thread makes it again and meets the failure itself
    }
    std::shared_ptr<Slot> following;
    const std::lock_guard lock(mutex_);
    makingBytes_ -= growth.counted;
    growth.counted = 0;
    const std::size_t bytes = made ? listing.bytes() : 0;
    if (!made || listing.descriptorShortage || listing.givenUp || ahead() + bytes > byteCap_) {
        slot.state = State::failed;
    } else {
        slot.listing = std::move(listing);
        slot.bytes = bytes;
        madeBytes_ += bytes;
        notePeak();
        slot.state = State::made;
        if (slot.listing.openError == 0) {
            try {
                push(slot.path, slot.listing, Ancestry(slot.self, slot.parent));
                if (next) {
                    kept.path = slot.path;
                    if (!kept.directory) ++keeping_;
                    kept.directory.reset(next.release());
                    // Its first subdirectory is needed soonest: this helper
                    // goes on with it at once, from the directory it keeps,
                    // and the walk waits for it rather than making it anew.
                    if (!stop_ && !paused_ && ranges_.empty() && ahead() < byteCap_ &&
                        !stack_.empty() && stack_.back()->state == State::queued &&
                        stack_.back()->parentLength == slot.path.size() &&
                        stack_.back()->path.compare(0, slot.path.size(), slot.path) == 0) {
                        following = std::move(stack_.back());
                        stack_.pop_back();
                        following->state = State::making;
                    }
                }
            } catch (...) {
                // Not offered: the walk's thread lists them when it gets there.
            }
        }
    }
    done_.notify_all();
    // What it offered (or the room it left under the cap) is for the others.
    if (!stack_.empty()) work_.notify_all();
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
    std::unique_lock lock(mutex_);
    const auto ready = [&] {
        return stop_ || (!paused_ && (!ranges_.empty() || (!stack_.empty() && ahead() < byteCap_)));
    };
    for (;;) {
        if (!ready() && kept.directory) {
            // No directory is kept open while waiting, nor while paused.
            kept.directory.close();
            if (--keeping_ == 0) done_.notify_all();
        }
        work_.wait(lock, ready);
        if (stop_) {
            if (kept.directory) --keeping_;
            return;
        }
        if (!ranges_.empty()) {
            Ranges& ranges = *ranges_.back();
            std::size_t begin, end;
            if (claim(ranges, begin, end)) {
                ++busy_;
                lock.unlock();
                runRange(ranges, begin, end, *check, false);
                lock.lock();
                if (--busy_ == 0) done_.notify_all();
            }
            continue;
        }
        const std::shared_ptr<Slot> slot = std::move(stack_.back());
        stack_.pop_back();
        if (slot->state != State::queued) continue;
        slot->state = State::making;
        ++busy_;
        lock.unlock();
        for (std::shared_ptr<Slot> making = slot; making;) {
            making = make(*making, *lister, growth, kept);
        }
        lock.lock();
        if (--busy_ == 0) done_.notify_all();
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
    if (--ranges.running == 0 && ranges.next >= ranges.count) done_.notify_all();
}

void Prefetcher::split(std::size_t count, const Job& job, ReadCheck& own) {
    const std::size_t parts = 8 * (static_cast<std::size_t>(helpers()) + 1);
    const std::size_t chunk = std::max<std::size_t>(256, (count + parts - 1) / parts);
    std::vector<char> redo((count + chunk - 1) / chunk, 0);
    Ranges ranges{&job, count, chunk, &redo, 0, 0, nullptr};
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
        runRange(ranges, begin, end, own, true);
    }
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return ranges.running == 0; });
        if (ranges.error) std::rethrow_exception(ranges.error);
    }
    for (std::size_t k = 0; k < redo.size(); ++k) {
        if (redo[k]) job(k * chunk, std::min(count, (k + 1) * chunk), own);
    }
}
