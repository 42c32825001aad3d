#include "list/ancestry.hpp"

#include <cstdint>
#include <utility>

namespace {

// The two bits of `identity` in a 256-bit filter: a filter of a block's 32
// identities says "may be here" for another identity about once in 20.
struct FilterBits {
    unsigned first, second;
};

FilterBits filterBits(const Identity& identity) {
    std::uint64_t h = static_cast<std::uint64_t>(identity.inode) ^
                      (static_cast<std::uint64_t>(identity.device) * 0x9e3779b97f4a7c15ULL);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return {static_cast<unsigned>(h & 255), static_cast<unsigned>((h >> 8) & 255)};
}

bool has(const std::uint64_t (&filter)[4], FilterBits bits) {
    return ((filter[bits.first / 64] >> (bits.first % 64)) & 1) != 0 &&
           ((filter[bits.second / 64] >> (bits.second % 64)) & 1) != 0;
}

}  // namespace

Ancestry::Ancestry(const Identity& self, const Ancestry& parent)
    : link_(new Link{self, parent.link_, {1}, nullptr, {}, 0}) {
    Link* const above = link_->parent;
    if (above != nullptr) {
        above->holds.fetch_add(1, std::memory_order_relaxed);
        link_->depth = above->depth + 1;
    }
    if (above == nullptr || link_->depth % blockLinks == 0) {
        link_->top = link_;
    } else {
        link_->top = above->top;
        for (std::size_t k = 0; k < 4; ++k) link_->filter[k] = above->filter[k];
    }
    const FilterBits bits = filterBits(self);
    link_->filter[bits.first / 64] |= std::uint64_t{1} << (bits.first % 64);
    link_->filter[bits.second / 64] |= std::uint64_t{1} << (bits.second % 64);
}

Ancestry::Ancestry(const Ancestry& other) noexcept : link_(other.link_) {
    if (link_ != nullptr) link_->holds.fetch_add(1, std::memory_order_relaxed);
}

Ancestry::Ancestry(Ancestry&& other) noexcept : link_(std::exchange(other.link_, nullptr)) {}

Ancestry& Ancestry::operator=(const Ancestry& other) noexcept {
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
    const FilterBits bits = filterBits(identity);
    for (const Link* link = link_; link != nullptr; link = link->top->parent) {
        if (!has(link->filter, bits)) continue;
        for (const Link* in = link;; in = in->parent) {
            if (in->self == identity) return true;
            if (in == link->top) break;
        }
    }
    return false;
}

void Ancestry::release(Link* link) noexcept {
    // The last hold on a link frees it and then drops the link's own hold
    // on its parent, in the same loop.
    while (link != nullptr && link->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Link* const parent = link->parent;
        delete link;
        link = parent;
    }
}

Descent descentInto(const Listing& listing, const ListedEntry& entry, const Ancestry& chain) {
    if (entry.statError != 0 || entry.type != FileType::directory) return Descent::none;
    return chain.contains(listing.identities[entry.identity]) ? Descent::loop : Descent::enter;
}
