#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpi/channel.hpp"
#include "pool/remote_helpers.hpp"

// Rank 0's side of the other ranks' listing threads: the remote helpers
// the walk's pool hands listings to. Proxy k speaks to listing thread
// k % perRank of rank 1 + k / perRank, over that thread's own channel, one
// request at a time. A rank that does not take a request in within
// `answerWithin`, nor answer it within as long again, or whose messages
// fail, is lost: its proxies give their requests back to the walk (which
// makes them itself) and take no more. No wait on a rank is longer. The
// answer to a request withdrawn (while it was sent, or after) is received
// and dropped before the channel's next one (the channel keeps their
// order). A rank whose thread answers
// that it ran out of memory (outOfMemoryAnswer) is lost as well, and
// counted apart.
class RemoteRanks final : public RemoteHelpers {
public:
    RemoteRanks(int ranks, unsigned perRank, std::chrono::milliseconds answerWithin);

    unsigned proxies() const override;
    Outcome list(unsigned proxy, const ListRequest& request, const ShowRule& rule, Listing& out,
                 Wait& wait) override;

    // The main thread, once no walk runs: receives the answers still owed
    // and tells every listing thread of the ranks not lost to stop, each
    // wait bounded as the walk's are. Throws std::bad_alloc when rank 0's
    // memory runs short, some thread then left unstopped.
    void stop();
    // The main thread, before any walk: every proxy's channel asks for
    // `request`'s listing over and over for `lasting`, as fast as answers
    // come, each proxy on a thread of its own, and what came in is
    // returned (`bytes` aside). With the listing threads serving a request
    // repeated from memory (see serveListings), this is rank 0's intake
    // with no file system in the way: the most a larger cluster can bring.
    struct Intake {
        std::uint64_t listings = 0;
        std::uint64_t entries = 0;
        std::chrono::steady_clock::duration took{};
    };
    Intake measureIntake(const ListRequest& request, std::chrono::milliseconds lasting);

    // The ranks lost so far, in order, and of them those that ran out of
    // memory. Once no walk runs.
    std::vector<int> lost() const;
    std::vector<int> outOfMemory() const;

    // What rank `rank` answered so far: listings, their entries and the
    // bytes of their messages, and the answers withdrawn (dropped). Any
    // thread.
    struct Answered {
        std::uint64_t listings = 0;
        std::uint64_t entries = 0;
        std::uint64_t bytes = 0;
        std::uint64_t withdrawn = 0;
    };
    Answered answered(int rank) const;

private:
    int rankOf(unsigned proxy) const;
    const int ranks_;
    const unsigned perRank_;
    const std::chrono::milliseconds answerWithin_;
    // By rank; relaxed, flags that order nothing: each is read for itself
    // (a lost rank is asked nothing more), and the counts below are figures.
    std::unique_ptr<std::atomic<bool>[]> lost_;
    std::unique_ptr<std::atomic<bool>[]> outOfMemory_;
    // Receives on `proxy`'s channel the answers owed and then the next,
    // while `abandon` says false; the rank is lost when it does not answer.
    Receipt receiveAnswer(unsigned proxy, const std::function<bool()>& abandon);

    struct Counts {
        std::atomic<std::uint64_t> listings{0}, entries{0}, bytes{0}, withdrawn{0};
    };
    std::unique_ptr<Counts[]> counts_;  // by rank
    std::vector<std::string> buffers_;  // by proxy, each its own
    std::vector<unsigned> owed_;        // by proxy: answers withdrawn, not received
};
