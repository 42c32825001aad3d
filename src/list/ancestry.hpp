#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "list/listing.hpp"

// The directories from a listing up to the start, innermost first: a
// directory whose identity is on its own chain would be a loop. A chain is
// a counted handle on shared, immutable links, so a child's chain costs one
// link whatever the depth, and any thread may copy, read and drop handles
// on the same links (each handle object itself belongs to one thread at a
// time). Dropping the last handle on a chain frees its links in a loop, not
// by recursion: the tree's depth costs heap, never stack.
class Ancestry {
public:
    // The empty chain (above the start).
    Ancestry() noexcept = default;
    // `self`, then the directories of `parent`. Throws std::bad_alloc.
    Ancestry(const Identity& self, const Ancestry& parent);
    Ancestry(const Ancestry& other) noexcept;
    Ancestry(Ancestry&& other) noexcept;
    Ancestry& operator=(const Ancestry& other) noexcept;
    Ancestry& operator=(Ancestry&& other) noexcept;
    ~Ancestry();

    bool empty() const noexcept { return link_ == nullptr; }
    // The innermost directory. Requires !empty().
    const Identity& self() const noexcept { return link_->self; }
    // Whether `identity` is on the chain: a look at each block of
    // blockLinks links, and a walk through those that may hold it.
    bool contains(const Identity& identity) const noexcept;

private:
    // The links are grouped in blocks of this many, counted from the start
    // down; each link's filter holds the identities from it up to the top
    // of its block, so contains() tests a whole block with one look and
    // walks only the blocks whose filter says the identity may be in them.
    static constexpr std::size_t blockLinks = 32;
    struct Link {
        Identity self;
        Link* parent;  // holds one count of it, or null
        // The handles and links that point here. A hold is added from one
        // already held (relaxed: it orders nothing); a drop is acq_rel, so
        // that the last one, which frees the link, comes after what every
        // holder did with it (each earlier drop's release pairs with its
        // acquire).
        std::atomic<std::size_t> holds;
        const Link* top;          // of its block: itself, or an ancestor
        std::uint64_t filter[4];  // two bits for each identity from here to top
        std::size_t depth;        // links above it
    };

    // Drops one hold on `link`, and frees the links no longer held.
    static void release(Link* link) noexcept;

    Link* link_ = nullptr;
};

// What the walk does with the entry `entry` of `listing`, the listing of the
// directory whose chain is `chain`: the one rule by which the walk enters a
// subdirectory and its helpers list one ahead.
enum class Descent {
    none,   // not a directory, or its status could not be read: not entered
    loop,   // a directory on `chain`: not entered (the walk reports it)
    enter,  // a subdirectory to list
};
Descent descentInto(const Listing& listing, const ListedEntry& entry, const Ancestry& chain);
