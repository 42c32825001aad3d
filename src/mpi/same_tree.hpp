#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "list/listing.hpp"

// The check that every rank sees the start directory rank 0 sees, made
// before anything is written.

// A digest of what a listing of the start made with every entry shown
// holds: its open error, its names, their kinds, readability and error
// results, and the inode numbers of its directories (device numbers are
// each node's own and left out).
std::uint64_t listingDigest(const Listing& listing);

// What a rank sees of the start `typed`: the digest of its listing, and
// the device it lives on (0 when it could not be opened); `failed` when
// the look met an error (the start's, or one of an entry); `outOfMemory`
// for a rank that could not allocate to look. Throws std::bad_alloc.
struct StartView {
    std::uint64_t digest = 0;
    dev_t device = 0;
    bool failed = false;
    bool outOfMemory = false;
};
StartView viewStart(const std::string& typed);

// Collective over MPI_COMM_WORLD. Every rank passes its own view; rank 0
// learns which rank first ran out of memory and which first saw another
// (0 when none) and every rank's host name, and every rank learns rank 0's
// device of the start. False when MPI failed. Allocates on rank 0 only
// (throwing std::bad_alloc, the other ranks then left in the collective).
struct SameTree {
    int outOfMemory = 0;
    int differing = 0;
    std::vector<std::string> hosts;  // by rank; on rank 0 only
    dev_t startDevice = 0;
};
bool compareStarts(const StartView& own, SameTree& out);
