#include "mpi/remote_ranks.hpp"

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
      counts_(std::make_unique<Counts[]>(static_cast<std::size_t>(ranks))),
      buffers_(proxies()) {}

unsigned RemoteRanks::proxies() const {
    return ranks_ > 1 ? static_cast<unsigned>(ranks_ - 1) * perRank_ : 0;
}

bool RemoteRanks::list(unsigned proxy, const ListRequest& request, const ShowRule& rule,
                       Listing& out) {
    const int rank = 1 + static_cast<int>(proxy / perRank_);
    const int tag = workerTag(proxy % perRank_);
    if (lost_[rank].load(std::memory_order_relaxed)) return false;
    std::string& bytes = buffers_[proxy];
    bool answered =
        sendMessage(rank, tag, encodeRequest(request, rule)) &&
        receiveMessage(rank, tag, bytes, std::chrono::steady_clock::now() + answerWithin_,
                       proxySleep) == Receipt::received;
    // What cannot be decoded is not that rank's listing: it is lost too.
    if (answered) answered = decodeListing(bytes, out);
    if (!answered) {
        lost_[rank].store(true, std::memory_order_relaxed);
        return false;
    }
    Counts& counts = counts_[rank];
    counts.listings.fetch_add(1, std::memory_order_relaxed);
    counts.entries.fetch_add(out.entries.size(), std::memory_order_relaxed);
    counts.bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    return true;
}

void RemoteRanks::stop() {
    for (int rank = 1; rank < ranks_; ++rank) {
        if (lost_[rank].load(std::memory_order_relaxed)) continue;
        for (unsigned worker = 0; worker < perRank_; ++worker) {
            if (!sendMessage(rank, workerTag(worker), {})) {
                lost_[rank].store(true, std::memory_order_relaxed);
                break;
            }
        }
    }
}

RemoteRanks::Answered RemoteRanks::answered(int rank) const {
    const Counts& counts = counts_[rank];
    return Answered{counts.listings.load(std::memory_order_relaxed),
                    counts.entries.load(std::memory_order_relaxed),
                    counts.bytes.load(std::memory_order_relaxed)};
}

std::vector<int> RemoteRanks::lost() const {
    std::vector<int> ranks;
    for (int rank = 1; rank < ranks_; ++rank) {
        if (lost_[rank].load(std::memory_order_relaxed)) ranks.push_back(rank);
    }
    return ranks;
}
