#include "pool/work_policy.hpp"

#include "sys/scoped_lock.hpp"

WorkPolicy::Work WorkPolicy::pick(Picker who, unsigned lane) {
    Work work;
    if (who != Picker::proxy && pause_.paused()) {
        work.why = Work::Why::paused;
        return work;
    }
    if (who != Picker::proxy && ranges_.posted()) {
        bool ranged;
        {
            const ScopedLock lock(ranges_.lock());
            ranged = ranges_.waiting() && ranges_.claimSoonest(work.claim);
        }
        if (ranged) {
            work.why = Work::Why::range;
            return work;
        }
    }
    if (who == Picker::waitingForRoom) return work;
    if (cap_.full()) {
        work.why = Work::Why::full;
        return work;
    }
    for (;;) {
        bool fromHelper = false;
        work.slot = lanes_.take(lane, fromHelper);
        if (!work.slot) return work;
        if (work.slot->handoff.claimForHelper()) {
            if (fromHelper) counters_.stolen();
            work.why = Work::Why::listing;
            return work;
        }
        // The walk's thread makes it, or made it.
    }
}

bool WorkPolicy::waiting(Picker who) const {
    // Read in the order pick() takes, each only when it can matter.
    switch (who) {
        case Picker::helper:
            return !pause_.paused() && (ranges_.posted() || (lanes_.queued() > 0 && !cap_.full()));
        case Picker::proxy: return lanes_.queued() > 0 && !cap_.full();
        case Picker::waitingForRoom: return !pause_.paused() && ranges_.posted();
    }
    return false;
}

bool WorkPolicy::goesOn() const { return !pause_.paused() && !ranges_.posted() && !cap_.full(); }

bool WorkPolicy::sharesOut(std::size_t count, bool walks, const GrowthCheck* listing) const {
    return walks || count >= wholeBelow_ || (listing != nullptr && listing->awaited()) ||
           lanes_.queued() == 0;
}
