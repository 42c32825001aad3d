#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

#include "list/listing.hpp"

// The status queries of wide directories, shared out in ranges among the
// pool's helpers and the thread that lists the directory (the walk's, or a
// helper's): each directory's queries are one Share, posted for helpers to
// claim ranges of, the newest first but those of a listing the walk waits
// for (or makes itself) before any other, while its owner claims ranges of
// its own. A range a helper could not finish (it ran out of memory) is run
// again by the owner, whose own failure is rethrown to it once every range
// is done. Guarded by the pool's lock (`lock`), taken only by the threads
// that share out or claim ranges; `done` is the pool's condition variable,
// where an owner waits for the helpers' ranges. Whether any share is
// posted can be read without the lock (posted()).
class QueryRanges {
public:
    using Job = QuerySplitter::Job;

    // One directory's queries, [0, count) cut in about `parts` ranges;
    // lives on its owner's stack from post() to finish().
    class Share {
    public:
        // Of the listing whose growth is checked by `listing`; null for
        // one the walk's thread makes itself.
        Share(std::size_t count, const Job& job, std::size_t parts, const GrowthCheck* listing);

    private:
        friend class QueryRanges;
        const Job& job_;
        const GrowthCheck* const listing_;
        const std::size_t count_;
        const std::size_t chunk_;
        std::vector<char> redo_;    // per chunk: a helper failed it; the owner runs it again
        std::size_t next_ = 0;      // the next range to claim; guarded by the lock
        std::size_t running_ = 0;   // ranges claimed, not done; guarded by the lock
        bool awaited_ = false;      // the owner waits for the last range; guarded by the lock
        std::exception_ptr error_;  // of the owner's own ranges; guarded by the lock
    };
    // A range claimed, to run.
    struct Claim {
        Share* share = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    QueryRanges(std::mutex& lock, std::condition_variable& done) : lock_(lock), done_(done) {}

    // Require the lock. Whether any share has a range left; posting one for
    // the helpers; claiming the next range of the share the walk needs
    // soonest (see above), or of `share`; false when it has none left.
    bool waiting() const { return !posted_.empty(); }
    void post(Share& share) {
        posted_.push_back(&share);
        any_.store(true, std::memory_order_seq_cst);
    }
    bool claimSoonest(Claim& claim);
    bool claimOf(Share& share, Claim& claim);

    // Any thread, without the lock: whether a share may have a range left;
    // posted, then helpers woken, and looked at by a helper counted asleep:
    // the count-then-look rule (sys/wake_word.hpp).
    bool posted() const { return any_.load(std::memory_order_seq_cst); }

    // Without the lock: runs the claimed range with `check`, by the share's
    // owner when `owner`, else by a helper.
    void run(const Claim& claim, ReadCheck& check, bool owner);
    // Without the lock; the owner, once it claims no more: waits for the
    // helpers' ranges, rethrows its own failure, and runs again the ranges
    // helpers could not finish.
    void finish(Share& share, ReadCheck& own);

private:
    std::mutex& lock_;
    std::condition_variable& done_;
    std::vector<Share*> posted_;    // with a range left to claim
    std::atomic<bool> any_{false};  // !posted_.empty()
};
