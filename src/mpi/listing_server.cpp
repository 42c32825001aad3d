#include "mpi/listing_server.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "list/listing.hpp"
#include "mpi/channel.hpp"
#include "mpi/wire.hpp"

namespace {

// An idle listing thread sleeps at most this long between looks for a
// request.
constexpr std::chrono::microseconds idleSleep{1000};

// Sends an answer to rank 0 with no bound on the wait: rank 0 takes every
// answer it asked for, or, once it counts this rank lost, ends the job.
// Throws std::bad_alloc when memory ran short before anything was sent.
bool answer(int tag, std::string& bytes) {
    const Receipt receipt =
        sendMessage(0, tag, bytes, std::chrono::steady_clock::time_point::max(), idleSleep);
    if (receipt == Receipt::outOfMemory) throw std::bad_alloc();
    return receipt == Receipt::received;
}

void listUntilStopped(int tag, dev_t ownDevice, dev_t startDevice, bool repeatFromMemory) {
    Lister lister;
    RequestMessage request;
    Listing listing;
    std::string bytes;
    std::string givenUp;
    Listing none;
    none.givenUp = true;
    encodeListing(none, givenUp);
    std::string lastRequest, lastAnswer;  // with repeatFromMemory
    for (;;) {
        if (receiveMessage(0, tag, bytes, std::chrono::steady_clock::time_point::max(),
                           idleSleep) != Receipt::received ||
            bytes.empty()) {
            return;
        }
        if (repeatFromMemory && !lastAnswer.empty() && bytes == lastRequest) {
            if (!answer(tag, lastAnswer)) return;
            continue;
        }
        if (repeatFromMemory) lastRequest = bytes;
        if (decodeRequest(bytes, request)) {
            lister.list(request.request(), request.rule, listing);
            for (Identity& identity : listing.identities) {
                if (identity.device == ownDevice) identity.device = startDevice;
            }
            encodeListing(listing, bytes);
        } else {
            bytes = givenUp;  // rank 0 makes it itself
        }
        if (repeatFromMemory) lastAnswer = bytes;
        if (!answer(tag, bytes)) return;
    }
}

// Tells rank 0, on `tag`, that this rank ran out of memory.
void reportOutOfMemory(int tag, std::atomic<bool>& outOfMemory) {
    outOfMemory.store(true, std::memory_order_relaxed);
    std::string bytes(outOfMemoryAnswer());  // a byte or two: held within, not allocated
    try {
        answer(tag, bytes);
    } catch (const std::bad_alloc&) {
        // Not told: rank 0 counts this rank lost once its answer is late.
    }
}

void serve(unsigned worker, dev_t ownDevice, dev_t startDevice, bool repeatFromMemory,
           std::atomic<bool>& outOfMemory) {
    const int tag = workerTag(worker);
    try {
        listUntilStopped(tag, ownDevice, startDevice, repeatFromMemory);
    } catch (const std::bad_alloc&) {
        // What the thread held is released by now; rank 0 makes this
        // rank's listings from here on and reports the shortage.
        reportOutOfMemory(tag, outOfMemory);
    }
}

}  // namespace

bool serveListings(unsigned workers, dev_t ownDevice, dev_t startDevice, bool repeatFromMemory) {
    // Relaxed: read once every worker was joined, which orders it.
    std::atomic<bool> outOfMemory{false};
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < workers; ++worker) {
        try {
            threads.emplace_back(serve, worker, ownDevice, startDevice, repeatFromMemory,
                                 std::ref(outOfMemory));
        } catch (const std::system_error&) {
            // Its channel goes unanswered: rank 0 counts this rank lost.
        } catch (const std::bad_alloc&) {
            reportOutOfMemory(workerTag(worker), outOfMemory);
        }
    }
    serve(0, ownDevice, startDevice, repeatFromMemory, outOfMemory);
    for (std::thread& thread : threads) thread.join();
    return outOfMemory.load(std::memory_order_relaxed);
}
