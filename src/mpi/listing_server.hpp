#pragma once

#include <sys/types.h>

// A helper rank's side: listing threads that take requests from rank 0,
// list them with the walk's own Lister on this node and send the listings
// back. Each thread has its own channel (workerTag) and Lister, and makes
// one listing at a time; it ends on an empty message from rank 0, or when
// its messages fail. Nothing is written to any stream.
//
// Device numbers are the node's own: a directory on the file system of the
// start (`ownDevice` here) is reported on `startDevice`, rank 0's number
// for it, so that rank 0's loop detection compares like with like.
//
// With `repeatFromMemory` (a measurement's hook, see
// RemoteRanks::measureIntake), a request the same, byte for byte, as the
// one before it on that thread is answered with the same bytes again,
// without listing.
void serveListings(unsigned workers, dev_t ownDevice, dev_t startDevice, bool repeatFromMemory);
