#pragma once

#include <sys/types.h>

// A helper rank's side: listing threads that take requests from rank 0,
// list them with the walk's own Lister on this node and send the listings
// back. Each thread has its own channel (workerTag) and Lister, and makes
// one listing at a time; it ends on an empty message from rank 0, or when
// its messages fail. A thread that cannot allocate (or cannot be started
// for want of memory) sends outOfMemoryAnswer() on its channel instead of
// an answer and ends. Nothing is written to any stream. The calling thread
// serves as listing thread 0 and returns once every thread has ended;
// true when one of them ran out of memory.
//
// Device numbers are the node's own: a directory on the file system of the
// start (`ownDevice` here) is reported on `startDevice`, rank 0's number
// for it, so that rank 0's loop detection compares like with like.
//
// With `repeatFromMemory` (a measurement's hook, see
// RemoteRanks::measureIntake), a request the same, byte for byte, as the
// one before it on that thread is answered with the same bytes again,
// without listing.
bool serveListings(unsigned workers, dev_t ownDevice, dev_t startDevice, bool repeatFromMemory);
