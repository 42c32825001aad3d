#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// The point-to-point messages between ranks, over MPI_COMM_WORLD with
// errors returned rather than aborting. A channel is one (rank, tag) pair;
// the program gives every listing thread its own tag, so that exactly one
// thread receives on each channel and a probe finds that thread's message.
// Needs MPI_THREAD_MULTIPLE; any thread.

// The tag of listing thread `worker` of a rank.
int workerTag(unsigned worker);

enum class Receipt { received, timedOut, failed, abandoned, outOfMemory };

// Sends `bytes` to `rank` on `tag`, waiting no later than `deadline` for
// MPI to be done with them (a rank stopped or hung never takes in what
// fills its queue, and a blocking send would wait for it for ever); with
// `abandon`, asked between looks, no longer than it says false. Sleeps
// between looks as receiveMessage does. `received`: sent, the bytes back
// in `bytes`. Otherwise `bytes` is left empty, and a message timed out or
// abandoned is still in flight and may yet be delivered, in order with the
// channel's others: MPI may read its bytes until then and cannot take a
// send back, so they are kept (freed once a later message left so finds
// MPI done with them, else never) for as long as the process lives.
// `failed`: MPI reported a failure. `outOfMemory`: this process's memory
// ran short before anything was sent (the bytes back in `bytes`).
Receipt sendMessage(int rank, int tag, std::string& bytes,
                    std::chrono::steady_clock::time_point deadline,
                    std::chrono::microseconds longestSleep,
                    const std::function<bool()>& abandon = {});

// Receives the next message from `rank` on `tag` into `bytes`, waiting no
// later than `deadline`; with `abandon`, asked between looks, no longer
// than it says false. It looks often for a moment, then sleeps between
// looks (up to `longestSleep`), so that a thread waiting long costs
// little CPU. Throws std::bad_alloc when `bytes` cannot be made to hold
// the message, which then stays on the channel.
Receipt receiveMessage(int rank, int tag, std::string& bytes,
                       std::chrono::steady_clock::time_point deadline,
                       std::chrono::microseconds longestSleep,
                       const std::function<bool()>& abandon = {});
