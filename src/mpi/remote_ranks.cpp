#include "mpi/remote_ranks.hpp"

#include <new>
#include <system_error>
#include <thread>

#include "mpi/channel.hpp"
#include "mpi/wire.hpp"

namespace {

// A proxy waits for an answer sleeping at most this long between looks.
constexpr std::chrono::microseconds proxySleep{100};

}  // namespace

RemoteRanks::RemoteRanks(int ranks, unsigned perRank, std::chrono::milliseconds answerWithin)
    : ranks_(ranks),
      perRank_(perRank),
      answerWithin_(answerWithin),
      lost_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(ranks))),
      outOfMemory_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(ranks))),
      counts_(std::make_unique<Counts[]>(static_cast<std::size_t>(ranks))),
      buffers_(proxies()),
      owed_(proxies(), 0) {}

unsigned RemoteRanks::proxies() const {
    return ranks_ > 1 ? static_cast<unsigned>(ranks_ - 1) * perRank_ : 0;
}

// With perRank_ 8, proxy 19 belongs to rank 1 + 19 / 8 = 3 and to its worker 19 % 8 = 3.
int RemoteRanks::rankOf(unsigned proxy) const { return 1 + static_cast<int>(proxy / perRank_); }

Receipt RemoteRanks::receiveAnswer(unsigned proxy, const std::function<bool()>& abandon) {
    const int rank = rankOf(proxy);
    const int tag = workerTag(proxy % perRank_);
    for (;;) {
        const Receipt receipt =
            receiveMessage(rank, tag, buffers_[proxy],
                           std::chrono::steady_clock::now() + answerWithin_, proxySleep, abandon);
        if (receipt == Receipt::timedOut || receipt == Receipt::failed) {
            lost_[rank].store(true, std::memory_order_relaxed);
        }
        if (receipt == Receipt::received && buffers_[proxy] == outOfMemoryAnswer()) {
            // The thread answers nothing after it, owed answers included.
            outOfMemory_[rank].store(true, std::memory_order_relaxed);
            lost_[rank].store(true, std::memory_order_relaxed);
            return Receipt::failed;
        }
        if (receipt != Receipt::received || owed_[proxy] == 0) return receipt;
        --owed_[proxy];  // the answer to a request withdrawn
    }
}

RemoteHelpers::Outcome RemoteRanks::list(unsigned proxy, const ListRequest& request,
                                         const ShowRule& rule, Listing& out, Wait& wait) {
    const int rank = rankOf(proxy);
    if (lost_[rank].load(std::memory_order_relaxed)) return Outcome::lost;
    Counts& counts = counts_[rank];
    std::string& bytes = buffers_[proxy];
    bytes = encodeRequest(request, rule);
    switch (sendMessage(rank, workerTag(proxy % perRank_), bytes,
                        std::chrono::steady_clock::now() + answerWithin_, proxySleep,
                        [&] { return wait.withdraw(); })) {
        case Receipt::received: break;
        case Receipt::abandoned:
            // Still on its way: its answer comes after it, if ever.
            ++owed_[proxy];
            counts.withdrawn.fetch_add(1, std::memory_order_relaxed);
            return Outcome::withdrawn;
        case Receipt::timedOut:
        case Receipt::failed:
            lost_[rank].store(true, std::memory_order_relaxed);
            return Outcome::lost;
        case Receipt::outOfMemory:
            // Rank 0's own shortage, nothing sent: not the rank's. The
            // listing goes back to the walk, which makes it itself.
            throw std::bad_alloc();
    }
    Receipt answer = Receipt::failed;
    try {
        answer = receiveAnswer(proxy, [&] { return wait.withdraw(); });
    } catch (const std::bad_alloc&) {
        // Rank 0 could not make room for the answer, which stays on the
        // channel: owed, as a withdrawn request's is; the walk makes it.
        ++owed_[proxy];
        throw;
    }
    switch (answer) {
        case Receipt::received: break;
        case Receipt::abandoned:
            ++owed_[proxy];
            counts.withdrawn.fetch_add(1, std::memory_order_relaxed);
            return Outcome::withdrawn;
        case Receipt::timedOut:
        case Receipt::failed:
        case Receipt::outOfMemory: return Outcome::lost;
    }
    // What cannot be decoded is not that rank's listing: it is lost too.
    if (!decodeListing(bytes, out)) {
        lost_[rank].store(true, std::memory_order_relaxed);
        return Outcome::lost;
    }
    counts.listings.fetch_add(1, std::memory_order_relaxed);
    counts.entries.fetch_add(out.entries.size(), std::memory_order_relaxed);
    counts.bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    return Outcome::listed;
}

namespace {

class NeverWithdrawn final : public RemoteHelpers::Wait {
public:
    bool withdraw() override { return false; }
};

}  // namespace

RemoteRanks::Intake RemoteRanks::measureIntake(const ListRequest& request,
                                               std::chrono::milliseconds lasting) {
    std::vector<Intake> each(proxies());
    std::vector<std::thread> threads;
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + lasting;
    const auto probe = [&](unsigned proxy) {
        NeverWithdrawn never;
        Listing listing;
        try {
            while (std::chrono::steady_clock::now() < end &&
                   list(proxy, request, ShowRule{}, listing, never) == Outcome::listed) {
                ++each[proxy].listings;
                each[proxy].entries += listing.entries.size();
            }
        } catch (const std::bad_alloc&) {
            // Measured up to the shortage.
        }
    };
    try {
        for (unsigned proxy = 1; proxy < proxies(); ++proxy) threads.emplace_back(probe, proxy);
    } catch (const std::system_error&) {
        // Measured with the threads there are.
    }
    if (proxies() > 0) probe(0);
    for (std::thread& thread : threads) thread.join();
    Intake all;
    all.took = std::chrono::steady_clock::now() - started;
    for (const Intake& one : each) {
        all.listings += one.listings;
        all.entries += one.entries;
    }
    // Not the walk's: the counts start again from nothing.
    for (int rank = 0; rank < ranks_; ++rank) {
        counts_[rank].listings = 0;
        counts_[rank].entries = 0;
        counts_[rank].bytes = 0;
    }
    return all;
}

void RemoteRanks::stop() {
    for (unsigned proxy = 0; proxy < proxies(); ++proxy) {
        // The last one owed is received as the next answer.
        if (owed_[proxy] > 0 && !lost_[rankOf(proxy)].load(std::memory_order_relaxed)) {
            --owed_[proxy];
            receiveAnswer(proxy, {});
        }
    }
    for (int rank = 1; rank < ranks_; ++rank) {
        if (lost_[rank].load(std::memory_order_relaxed)) continue;
        for (unsigned worker = 0; worker < perRank_; ++worker) {
            std::string none;
            const Receipt receipt =
                sendMessage(rank, workerTag(worker), none,
                            std::chrono::steady_clock::now() + answerWithin_, proxySleep);
            // Rank 0's own shortage: the rank is not lost, but its thread
            // is left waiting, and the job is rank 0's to end.
            if (receipt == Receipt::outOfMemory) throw std::bad_alloc();
            if (receipt != Receipt::received) {
                lost_[rank].store(true, std::memory_order_relaxed);
                break;
            }
        }
    }
}

// The four counts are loaded one by one, so during a walk they may belong to slightly different
// moments.
RemoteRanks::Answered RemoteRanks::answered(int rank) const {
    const Counts& counts = counts_[rank];
    return Answered{counts.listings.load(std::memory_order_relaxed),
                    counts.entries.load(std::memory_order_relaxed),
                    counts.bytes.load(std::memory_order_relaxed),
                    counts.withdrawn.load(std::memory_order_relaxed)};
}

std::vector<int> RemoteRanks::outOfMemory() const {
    std::vector<int> ranks;
    for (int rank = 1; rank < ranks_; ++rank) {
        if (outOfMemory_[rank].load(std::memory_order_relaxed)) ranks.push_back(rank);
    }
    return ranks;
}

std::vector<int> RemoteRanks::lost() const {
    std::vector<int> ranks;
    for (int rank = 1; rank < ranks_; ++rank) {
        if (lost_[rank].load(std::memory_order_relaxed)) ranks.push_back(rank);
    }
    return ranks;
}
