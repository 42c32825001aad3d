/*
 * Keeps the directories above the current one as a chain of links shared by reference count, and
 * uses it to detect a directory that is its own ancestor. Each link holds its parent, so chains
 * that branch from one directory share everything above it.
 */
#include "ancestry.hpp"

#include <utility>

Ancestry::Ancestry(const Identity& self, const Ancestry& parent)
    : link_(new Link{self, parent.link_, {1}}) {
    if (link_->parent != nullptr) link_->parent->holds.fetch_add(1, std::memory_order_relaxed);
}

Ancestry::Ancestry(const Ancestry& other) noexcept : link_(other.link_) {
    if (link_ != nullptr) link_->holds.fetch_add(1, std::memory_order_relaxed);
}

Ancestry::Ancestry(Ancestry&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}

Ancestry& Ancestry::operator=(const Ancestry& other) noexcept {
    // The new link is held before the old one is released, so assigning an object to itself cannot
    // free the link.
    if (other.link_ != nullptr) other.link_->holds.fetch_add(1, std::memory_order_relaxed);
    release(std::exchange(link_, other.link_));
    return *this;
}

Ancestry& Ancestry::operator=(Ancestry&& other) noexcept {
    if (this != &other) release(std::exchange(link_, std::exchange(other.link_, nullptr)));
    return *this;
}

Ancestry::~Ancestry() { release(link_); }

bool Ancestry::contains(const Identity& identity) const noexcept {
    for (const Link* link = link_; link != nullptr; link = link->parent) {
        if (link->self == identity) return true;
    }
    return false;
}

void Ancestry::release(Link* link) noexcept {
    // The last hold on a link frees it and then drops the link's own hold
    // on its parent, in the same loop.
    while (link != nullptr && link->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Read before the delete, as the link is gone afterwards.
        Link* const parent = link->parent;
        delete link;
        link = parent;
    }
}

Descent descentInto(const Listing& listing, const ListedEntry& entry, const Ancestry& chain) {
    // Returns before entry.identity is used as an index when the stat failed or the entry is no
    // directory.
    if (entry.statError != 0 || entry.type != FileType::directory) return Descent::none;
    return chain.contains(listing.identities[entry.identity]) ? Descent::loop : Descent::enter;
}
