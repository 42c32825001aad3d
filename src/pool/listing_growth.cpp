#include "pool/listing_growth.hpp"

bool ListingGrowth::allow(std::size_t bytes) { return count(bytes, awaited(), true); }

bool ListingGrowth::finish(bool made, const Listing& listing, std::size_t& bytes) {
    const bool fits = made && !listing.descriptorShortage && !listing.givenUp &&
                      count(listing.bytes(), making_->handoff.awaited(), false);
    if (!fits) pool_.cap.release(counted_);
    bytes = fits ? counted_ : 0;
    if (fits) {
        pool_.cap.made(bytes);
        pool_.counters.made();
    } else {
        pool_.counters.givenUp();
    }
    counted_ = 0;  // the slot's now, or given back
    making_ = nullptr;
    return fits;
}

bool ListingGrowth::count(std::size_t bytes, bool beyondCap, bool mayWait) {
    std::size_t total = pool_.cap.count(counted_, bytes, beyondCap);
    if (total == 0 && mayWait && making_ != nullptr && pool_.cap.roomFromTakes(counted_, bytes)) {
        waitedForRoom_ = true;
        if (pool_.probe != nullptr) pool_.probe->helperWaits(making_->path);
        total = awaitRoom(bytes);
    }
    if (total == 0) return false;
    pool_.counters.heldAhead(total);
    return true;
}

std::size_t ListingGrowth::awaitRoom(std::size_t bytes) {
    const auto rangesToRun = [&] {
        return rangeCheck_ != nullptr && pool_.work.waiting(WorkPolicy::Picker::waitingForRoom);
    };
    for (;;) {
        const std::size_t total =
            pool_.cap.awaitRoom(counted_, bytes, making_->handoff, rangesToRun);
        if (total != 0 || !rangesToRun()) return total;
        const WorkPolicy::Work work = pool_.work.pick(WorkPolicy::Picker::waitingForRoom, 0);
        if (work.why == WorkPolicy::Work::Why::range) {
            pool_.ranges.run(work.claim, *rangeCheck_, false);
        }
        // What the walk took meanwhile may have made the room.
        if (const std::size_t now = pool_.cap.count(counted_, bytes, awaited()); now != 0) {
            return now;
        }
    }
}
