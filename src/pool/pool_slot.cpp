#include "pool/pool_slot.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "list/path.hpp"

WalkOrder WalkOrder::below(const WalkOrder& parent, std::size_t depth, std::size_t position) {
    WalkOrder order = parent;
    if (depth >= 1 && depth <= levels) {
        order.at[depth - 1] = static_cast<std::uint32_t>(
            std::min<std::size_t>(position + 1, std::numeric_limits<std::uint32_t>::max()));
    }
    return order;
}

std::vector<std::shared_ptr<PoolSlot>> slotsFor(const std::string& path, std::size_t depth,
                                                const WalkOrder& order, const Listing& listing,
                                                const Ancestry& chain, bool first,
                                                std::size_t* firstAt, std::size_t most) {
    std::vector<std::shared_ptr<PoolSlot>> batch;
    auto end = listing.entries.rend();
    if (!first) {
        // The first subdirectory in walk order is the last one here.
        auto firstIn = listing.entries.begin();
        while (firstIn != listing.entries.end() &&
               descentInto(listing, *firstIn, chain) != Descent::enter) {
            ++firstIn;
        }
        if (firstIn == listing.entries.end()) return batch;
        if (firstAt != nullptr) {
            *firstAt = static_cast<std::size_t>(firstIn - listing.entries.begin());
        }
        end = std::make_reverse_iterator(firstIn + 1);
    }
    for (auto entry = listing.entries.rbegin(); entry != end; ++entry) {
        if (batch.size() >= most) break;
        if (descentInto(listing, *entry, chain) != Descent::enter) continue;
        auto slot = std::make_shared<PoolSlot>();
        const std::string_view name = listing.name(*entry);
        // One allocation of the whole path, not the parent's and then a
        // larger one for the name.
        slot->path.reserve(path.size() + 1 + name.size());
        slot->path = path;
        slot->parentLength = path.size();
        appendEntry(slot->path, name);
        slot->self = listing.identities[entry->identity];
        slot->throughLinks = listing.childThroughLinks(*entry);
        slot->parent = chain;
        slot->depth = depth + 1;
        slot->order = WalkOrder::below(
            order, depth + 1, static_cast<std::size_t>(listing.entries.rend() - entry - 1));
        batch.push_back(std::move(slot));
    }
    return batch;
}
