#include "pool/helper_wakes.hpp"

void HelperWakes::wake(bool forRanges) {
    if (threads_.sleepers() == 0) return;
    // A range of queries is hundreds of them: any sleeper is worth waking.
    // For listings, nobody is woken for work a helper already woken is on
    // its way to take; once listings wait, a wake costs little beside
    // them, and every directory queued may be one more listing in flight.
    if (!forRanges && !ranges_.posted()) {
        if (searching_.load() >= lanes_.queued() && !listingsWait()) return;
        if (cap_.full()) return;
    }
    searching_.fetch_add(1);
    if (threads_.wakeOne()) {
        counters_.rung();
    } else {
        searching_.fetch_sub(1);
    }
}

void HelperWakes::looked(bool& searching, bool ranged, bool listing) {
    if (searching) {
        // Done looking: the wake goes on to another while work is left.
        searching = false;
        searching_.fetch_sub(1);
        if ((ranged || listing) && (ranges_.posted() || lanes_.queued() > 0)) wake(false);
    } else if (ranged && ranges_.posted()) {
        wake(true);  // the rest of the ranges, shared with every helper
    } else if (listing && listingsWait() && lanes_.queued() > 0) {
        wake(false);  // as many in flight as there are directories queued
    }
}

bool HelperWakes::claimHelper() {
    switch (threads_.claimStart(lanes_.queued() > 0)) {
        case HelperThreads::Start::none: return false;
        case HelperThreads::Start::planned: return true;
        case HelperThreads::Start::forWaits:
            listingsWait_.store(true, std::memory_order_relaxed);
            lanes_.orderByWalk();
            return true;
    }
    return false;
}
