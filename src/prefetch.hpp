#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "listing.hpp"

// The walk's thread pool: helper threads that make the listings of shown
// subdirectories before the walk reaches them, and share the status queries
// of a directory with many names. Owned by the walk, which alone calls it;
// nothing else knows the threads exist. Helpers never write output or error
// lines: a listing is data until the walk's thread shows it.

// The directories from a listing up to the start, innermost first: a
// directory whose identity is on its own chain would be a loop. Immutable
// once made, so threads share it freely.
struct Ancestry {
    Identity self;
    std::shared_ptr<const Ancestry> parent;
};

// Whether `identity` is on `chain`.
bool onChain(const Ancestry* chain, const Identity& identity);

// How many helper threads a walk starts: one for each CPU the process may
// run on (its affinity mask), at most `maxHelpers`; on a file system where
// queries wait on a server (`remote`), `maxRemoteHelpers` whatever the CPU
// count, since a thread that waits needs no CPU. Never more than the
// descriptor limit leaves room for (each helper holds at most two at once).
// 0 when the process may use one CPU only: then the walk is single-threaded.
unsigned walkHelpers(bool remote);

// Listings made ahead but not yet taken are held to about this many bytes
// (names, entries and identities, see Listing::bytes); the helpers wait
// when it is reached. On the 1,000,000-entry source-shaped benchmark tree a
// walk's peak stays near 10 MiB with it; 1 and 2 MiB made the walk wait on
// its helpers, 32 MiB gained nothing.
inline constexpr std::size_t prefetchBytes = std::size_t{8} << 20;
// Past eight helpers the kernel's own locks take the gain on a warm cache
// (measured with 4, 6, 8, 12 and 15 on 15 CPUs: 8 was fastest, 12 and 15
// slower than 6).
inline constexpr unsigned maxHelpers = 8;
// Over a FUSE file system answering each query after 200 µs, on the
// 100,000-entry tree: 8 helpers walked 8 times as fast as one thread, 16
// helpers 14.6 times, 32 no faster than 16.
inline constexpr unsigned maxRemoteHelpers = 16;

class Prefetcher final : public QuerySplitter {
public:
    // Starts up to `helpers` threads (fewer if the system refuses to start
    // more; see helpers()). Listings are made with `rule`.
    Prefetcher(unsigned helpers, const ShowRule& rule, std::size_t byteCap = prefetchBytes);
    // Stops the helpers, letting each finish the listing it is making.
    ~Prefetcher();
    Prefetcher(const Prefetcher&) = delete;
    Prefetcher& operator=(const Prefetcher&) = delete;

    // The number of helper threads running.
    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

    // The walk's thread only. Offers the subdirectories of `listing`, made
    // from the directory at the clean path `path` whose chain (its own
    // identity included) is `chain`, to be listed ahead: in walk order, the
    // first one soonest, leaving out those on `chain`. The helpers go on
    // from the listings they make in the same way.
    void offer(const std::string& path, const Listing& listing,
               const std::shared_ptr<const Ancestry>& chain);

    // The walk's thread only. Moves the listing of `path` made ahead into
    // `out` and returns true; waits for it when a helper is making it.
    // Returns false, and forgets `path`, when the caller must make it
    // itself: never offered, not started yet, or made by a helper that ran
    // short of descriptors or memory.
    bool take(const std::string& path, Listing& out);

    // Any thread (the walk's or a helper's, making a listing). Shares the
    // ranges among the helpers and the caller, which
    // runs ranges with `own` until none is left, then waits for the rest.
    void split(std::size_t count, const Job& job, ReadCheck& own) override;

private:
    enum class State { queued, making, made, failed };
    struct Slot {
        std::string path;
        Identity self;
        bool throughLinks = false;
        std::shared_ptr<const Ancestry> parent;  // the chain of the directory holding it
        State state = State::queued;
        Listing listing;
        std::size_t bytes = 0;
    };
    struct Ranges {
        const Job* job;
        std::size_t count;
        std::size_t chunk;
        std::size_t next = 0;      // guarded by mutex_
        std::size_t running = 0;   // guarded by mutex_
        std::exception_ptr error;  // guarded by mutex_
    };

    void help();
    // Pushes the slots of the subdirectories of `listing`. Requires mutex_.
    void push(const std::string& path, const Listing& listing,
              const std::shared_ptr<const Ancestry>& chain);
    // Claims the next range of `ranges`; false when none is left. Requires mutex_.
    bool claim(Ranges& ranges, std::size_t& begin, std::size_t& end);
    void runRange(Ranges& ranges, std::size_t begin, std::size_t end, ReadCheck& check);
    void make(Slot& slot, Lister& lister);

    const ShowRule rule_;
    const std::size_t byteCap_;
    std::mutex mutex_;
    std::condition_variable work_;  // helpers wait here for ranges or slots
    std::condition_variable done_;  // the walk and range owners wait here
    // Everything below is guarded by mutex_.
    bool stop_ = false;
    std::vector<std::shared_ptr<Slot>> stack_;                      // last pushed: needed soonest
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;  // by path
    std::vector<Ranges*> ranges_;
    std::size_t madeBytes_ = 0;         // of the listings made and not taken
    std::vector<std::thread> threads_;  // touched by the owner only
};
