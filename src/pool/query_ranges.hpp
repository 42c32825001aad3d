#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <vector>

#include "list/listing.hpp"
#include "sys/mutex.hpp"

// The status queries of wide directories, shared out in ranges among the
// pool's helpers and the thread that lists the directory (the walk's, or a
// helper's): each directory's queries are one Share, posted for helpers to
// claim ranges of, the newest first but those of a listing the walk waits
// for (or makes itself) before any other, while its owner claims ranges of
// its own. A range a helper could not finish (it ran out of memory) is run
// again by the owner, whose own failure is rethrown to it once every range
// is done. Guarded by the pool's lock (`lock`, which the calls below name
// as lock()), taken only by the threads that share out or claim ranges;
// `done` is the pool's condition variable, where an owner waits for the
// helpers' ranges. Whether any share is posted can be read without the
// lock (posted()).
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
        // Each written and read under the ranges' lock but redo_ (written
        // under it, read by the owner once no range runs): touched only by
        // QueryRanges' calls that require or take the lock, since the
        // analysis cannot name the lock of the ranges a share is posted to
        // from the share.
        std::vector<char> redo_;    // per chunk: a helper failed it; the owner runs it again
        std::size_t next_ = 0;      // the next range to claim
        std::size_t running_ = 0;   // ranges claimed, not done
        bool awaited_ = false;      // the owner waits for the last range
        std::exception_ptr error_;  // of the owner's own ranges
    };
    // A range claimed, to run.
    struct Claim {
        Share* share = nullptr;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    QueryRanges(Mutex& lock, std::condition_variable& done) : lock_(lock), done_(done) {}

    // The pool's lock, by the name the calls below require it by: whoever
    // calls them takes it as lock().
    Mutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }

    // Require the lock. Whether any share has a range left; posting one for
    // the helpers; claiming the next range of the share the walk needs
    // soonest (see above), or of `share`; false when it has none left.
    bool waiting() const REQUIRES(lock_) { return !posted_.empty(); }
    void post(Share& share) REQUIRES(lock_) {
        posted_.push_back(&share);
        any_.store(true, std::memory_order_seq_cst);
    }
    bool claimSoonest(Claim& claim) REQUIRES(lock_);
    bool claimOf(Share& share, Claim& claim) REQUIRES(lock_);

    // Any thread, without the lock: whether a share may have a range left;
    // posted, then helpers woken, and looked at by a helper counted asleep:
    // the count-then-look rule (sys/wake_word.hpp).
    bool posted() const { return any_.load(std::memory_order_seq_cst); }

    // Without the lock: runs the claimed range with `check`, by the share's
    // owner when `owner`, else by a helper.
    void run(const Claim& claim, ReadCheck& check, bool owner) EXCLUDES(lock_);
    // Without the lock; the owner, once it claims no more: waits for the
    // helpers' ranges, rethrows its own failure, and runs again the ranges
    // helpers could not finish.
    void finish(Share& share, ReadCheck& own) EXCLUDES(lock_);

private:
    Mutex& lock_;
    std::condition_variable& done_;
    std::vector<Share*> posted_ GUARDED_BY(lock_);  // with a range left to claim
    std::atomic<bool> any_{false};                  // !posted_.empty()
};
