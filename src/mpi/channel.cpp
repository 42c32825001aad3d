#include "mpi/channel.hpp"

#include <mpi.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "sys/mutex.hpp"
#include "sys/scoped_lock.hpp"

namespace {

// Tags below it are left to the start-up's collective steps.
constexpr int firstWorkerTag = 100;
// Looks made without sleeping before a wait starts sleeping: about the
// time a listing of a small warm directory takes.
constexpr int eagerLooks = 200;

// A message being sent: its bytes stay where MPI reads them until the
// request is done.
struct Sending {
    std::string bytes;
    MPI_Request request = MPI_REQUEST_NULL;
};

// The sends left in flight (timed out or abandoned), which MPI may still
// read: made by the first send so left (nothing is allocated before main,
// where a shortage could only end the process), and never destroyed, so
// that no exit frees what a request reads.
Mutex strandedMutex;
std::vector<std::unique_ptr<Sending>>* stranded GUARDED_BY(strandedMutex)
    PT_GUARDED_BY(strandedMutex) = nullptr;

// Keeps `sending` until MPI is done with it, and frees those it is done
// with; one that cannot be kept (memory ran short) is leaked instead.
void strand(std::unique_ptr<Sending> sending) {
    const ScopedLock lock(strandedMutex);
    try {
        if (stranded == nullptr) stranded = new std::vector<std::unique_ptr<Sending>>;
        std::erase_if(*stranded, [](const std::unique_ptr<Sending>& left) {
            int done = 0;
            return MPI_Test(&left->request, &done, MPI_STATUS_IGNORE) == MPI_SUCCESS && done;
        });
        stranded->push_back(std::move(sending));
    } catch (const std::bad_alloc&) {
        (void)sending.release();
    }
}

}  // namespace

int workerTag(unsigned worker) { return firstWorkerTag + static_cast<int>(worker); }

Receipt sendMessage(int rank, int tag, std::string& bytes,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::microseconds longestSleep, const std::function<bool()>& abandon) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return Receipt::failed;
    }
    std::unique_ptr<Sending> sending;
    try {
        sending = std::make_unique<Sending>();
    } catch (const std::bad_alloc&) {
        return Receipt::outOfMemory;
    }
    sending->bytes = std::move(bytes);
    if (MPI_Isend(sending->bytes.data(), static_cast<int>(sending->bytes.size()), MPI_BYTE, rank,
                  tag, MPI_COMM_WORLD, &sending->request) != MPI_SUCCESS) {
        bytes = std::move(sending->bytes);
        return Receipt::failed;
    }
    std::chrono::microseconds sleep{1};
    for (int look = 0;; ++look) {
        int done = 0;
        if (MPI_Test(&sending->request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
            strand(std::move(sending));
            return Receipt::failed;
        }
        if (done) {
            bytes = std::move(sending->bytes);
            return Receipt::received;
        }
        Receipt left = Receipt::received;
        if (std::chrono::steady_clock::now() >= deadline) {
            left = Receipt::timedOut;
        } else if (abandon && abandon()) {
            left = Receipt::abandoned;
        }
        if (left != Receipt::received) {
            strand(std::move(sending));
            return left;
        }
        if (look >= eagerLooks) {
            std::this_thread::sleep_for(sleep);
            sleep = std::min(sleep * 2, longestSleep);
        }
    }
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
