#include "mpi/channel.hpp"

#include <mpi.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace {

// Tags below it are left to the start-up's collective steps.
constexpr int firstWorkerTag = 100;
// Looks made without sleeping before a wait starts sleeping: about the
// time a listing of a small warm directory takes.
constexpr int eagerLooks = 200;

}  // namespace

int workerTag(unsigned worker) { return firstWorkerTag + static_cast<int>(worker); }

bool sendMessage(int rank, int tag, std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank, tag,
                    MPI_COMM_WORLD) == MPI_SUCCESS;
}

Receipt receiveMessage(int rank, int tag, std::string& bytes,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::microseconds longestSleep,
                       const std::function<bool()>& abandon) {
    std::chrono::microseconds sleep{1};
    for (int look = 0;; ++look) {
        int found = 0;
        MPI_Status status;
        if (MPI_Iprobe(rank, tag, MPI_COMM_WORLD, &found, &status) != MPI_SUCCESS) {
            return Receipt::failed;
        }
        if (found) {
            int count = 0;
            if (MPI_Get_count(&status, MPI_BYTE, &count) != MPI_SUCCESS || count < 0) {
                return Receipt::failed;
            }
            // Made before the message is taken, so that a failed allocation
            // leaves it on the channel. No other thread receives here, so
            // the receive takes the message just probed, there already.
            bytes.resize(static_cast<std::size_t>(count));
            return MPI_Recv(bytes.data(), count, MPI_BYTE, rank, tag, MPI_COMM_WORLD,
                            MPI_STATUS_IGNORE) == MPI_SUCCESS
                       ? Receipt::received
                       : Receipt::failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) return Receipt::timedOut;
        if (abandon && abandon()) return Receipt::abandoned;
        if (look >= eagerLooks) {
            std::this_thread::sleep_for(sleep);
            sleep = std::min(sleep * 2, longestSleep);
        }
    }
}
