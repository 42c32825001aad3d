#include "pool/query_ranges.hpp"

#include <algorithm>

#include "sys/scoped_lock.hpp"

QueryRanges::Share::Share(std::size_t count, const Job& job, std::size_t parts,
                          const GrowthCheck* listing)
    : job_(job),
      listing_(listing),
      count_(count),
      chunk_(std::max<std::size_t>(256, (count + parts - 1) / parts)),
      redo_((count + chunk_ - 1) / chunk_, 0) {}

bool QueryRanges::claimSoonest(Claim& claim) {
    // The walk waits on the one it makes itself and on one it marked; the
    // others newest first.
    for (auto share = posted_.rbegin(); share != posted_.rend(); ++share) {
        if ((*share)->listing_ == nullptr || (*share)->listing_->awaited()) {
            return claimOf(**share, claim);
        }
    }
    return claimOf(*posted_.back(), claim);
}

bool QueryRanges::claimOf(Share& share, Claim& claim) {
    const auto drop = [&]() REQUIRES(lock_) {
        const auto at = std::find(posted_.begin(), posted_.end(), &share);
        if (at != posted_.end()) posted_.erase(at);
        any_.store(!posted_.empty(), std::memory_order_seq_cst);
    };
    if (share.next_ >= share.count_) {
        drop();
        return false;
    }
    claim.share = &share;
    claim.begin = share.next_;
    claim.end = std::min(share.count_, claim.begin + share.chunk_);
    share.next_ = claim.end;
    ++share.running_;
    if (share.next_ >= share.count_) drop();
    return true;
}

void QueryRanges::run(const Claim& claim, ReadCheck& check, bool owner) {
    Share& share = *claim.share;
    std::exception_ptr error;
    bool failed = false;
    try {
        share.job_(claim.begin, claim.end, check);
    } catch (...) {
        // A helper's failure is not the walk's: the owner runs the range
        // again itself. The owner's own is rethrown to it.
        failed = true;
        if (owner) error = std::current_exception();
    }
    const ScopedLock lock(lock_);
    if (failed && !owner) share.redo_[claim.begin / share.chunk_] = 1;
    if (error && !share.error_) share.error_ = error;
    if (--share.running_ == 0 && share.next_ >= share.count_ && share.awaited_) {
        done_.notify_all();
    }
}

void QueryRanges::finish(Share& share, ReadCheck& own) {
    {
        const ScopedLock lock(lock_);
        share.awaited_ = true;
        while (share.running_ != 0) lock_.wait(done_);
        if (share.error_) std::rethrow_exception(share.error_);
    }
    for (std::size_t k = 0; k < share.redo_.size(); ++k) {
        if (share.redo_[k]) {
            share.job_(k * share.chunk_, std::min(share.count_, (k + 1) * share.chunk_), own);
        }
    }
}
