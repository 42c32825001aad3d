#include "mpi/same_tree.hpp"

#include <mpi.h>

#include <cstring>
#include <vector>

#include "list/path.hpp"

namespace {

void mix(std::uint64_t& hash, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t k = 0; k < size; ++k) {
        hash ^= bytes[k];
        hash *= 0x100000001b3ULL;
    }
}

template <typename T>
void mixValue(std::uint64_t& hash, T value) {
    // Takes the bytes as they lie in memory, so digests compare only between ranks with the same
    // byte order and type sizes.
    mix(hash, &value, sizeof value);
}

struct Seen {
    std::uint64_t digest;
    std::uint64_t outOfMemory;
    char host[MPI_MAX_PROCESSOR_NAME];
};

}  // namespace

std::uint64_t listingDigest(const Listing& listing) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    mixValue(hash, listing.openError);
    mixValue(hash, listing.opened);
    mixValue(hash, listing.entries.size());
    for (const ListedEntry& entry : listing.entries) {
        const std::string_view name = listing.name(entry);
        // The length goes in first to mark where a name ends: otherwise the name bytes of "ab",
        // "c" and of "a", "bc" would run together alike.
        mixValue(hash, name.size());
        mix(hash, name.data(), name.size());
        mixValue(hash, entry.type);
        mixValue(hash, entry.last);
        mixValue(hash, entry.statError);
        mixValue(hash, entry.openError);
        const bool directory = entry.statError == 0 && entry.type == FileType::directory;
        // The identity index is read for directories only; other entries add a zero of the same
        // width.
        mixValue(hash, directory ? std::uint64_t{listing.identities[entry.identity].inode} : 0);
    }
    return hash;
}

StartView viewStart(const std::string& typed) {
    const std::string cleaned = cleanPath(typed);
    const std::string joinBase = cleaned == "." ? std::string() : cleaned;
    Lister lister;
    Listing listing;
    lister.list(startRequest(typed, joinBase), ShowRule{}, listing);
    bool failed = listing.openError != 0;
    for (const ListedEntry& entry : listing.entries) {
        failed = failed || entry.statError != 0 || entry.openError != 0;
    }
    return StartView{listingDigest(listing), listing.opened ? listing.self.device : 0, failed};
}

bool compareStarts(const StartView& own, SameTree& out) {
    int rank = 0, ranks = 1;
    if (MPI_Comm_rank(MPI_COMM_WORLD, &rank) != MPI_SUCCESS ||
        MPI_Comm_size(MPI_COMM_WORLD, &ranks) != MPI_SUCCESS) {
        return false;
    }
    Seen seen{};
    seen.digest = own.digest;
    seen.outOfMemory = own.outOfMemory ? 1 : 0;
    int length = 0;
    if (MPI_Get_processor_name(seen.host, &length) != MPI_SUCCESS) return false;
    std::vector<Seen> all(rank == 0 ? static_cast<std::size_t>(ranks) : 0);
    if (MPI_Gather(&seen, sizeof seen, MPI_BYTE, all.data(), sizeof seen, MPI_BYTE, 0,
                   MPI_COMM_WORLD) != MPI_SUCCESS) {
        return false;
    }
    out.outOfMemory = 0;
    out.differing = 0;
    out.hosts.clear();
    for (const Seen& other : all) {
        out.hosts.emplace_back(other.host, strnlen(other.host, sizeof other.host));
        if (out.outOfMemory == 0 && other.outOfMemory != 0) {
            out.outOfMemory = static_cast<int>(out.hosts.size()) - 1;
        }
        if (out.differing == 0 && other.digest != own.digest) {
            out.differing = static_cast<int>(out.hosts.size()) - 1;
        }
    }
    std::uint64_t device = static_cast<std::uint64_t>(own.device);
    if (MPI_Bcast(&device, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD) != MPI_SUCCESS) return false;
    out.startDevice = static_cast<dev_t>(device);
    return true;
}
