#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "list/ancestry.hpp"
#include "list/listing.hpp"
#include "list/status.hpp"
#include "pool/pool_plan.hpp"
#include "pool/pool_statistics.hpp"

class Logger;

// The shown entries of one listing, as WalkVisitor::contents() sees them: a
// view into the walk's own records, valid during that call.
class ListedEntries {
public:
    explicit ListedEntries(const Listing& listing) : listing_(listing) {}

    // Calls `f(name, type)` for each entry whose status could be read, in
    // walk order.
    template <typename F>
    void forEach(F f) const {
        for (const ListedEntry& entry : listing_.entries) {
            if (entry.statError == 0) f(listing_.name(entry), entry.type);
        }
    }

private:
    const Listing& listing_;
};

// What a walk reports to the mode that runs it, all on the thread that
// called Walker::walk. Calls arrive depth first, in sorted order, an entry
// always before its contents.
class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    // A shown entry of type `type` (found by the status query, which follows
    // symbolic links). `last`: it is the last name of its directory's whole
    // sorted listing, hidden names included.
    virtual void entry(std::string_view name, FileType type, bool last) = 0;
    // The shown entries of a directory just listed (the start, or the
    // directory most recently passed to entry()), in the order entry() will
    // deliver them and before any of them is. Entries whose status could not
    // be read are not among them. Not called for a directory that could not
    // be listed or was not walked into (a loop).
    virtual void contents(const ListedEntries& entries) { (void)entries; }
    // The end of the contents of the directory entry most recently opened by
    // entry() (also when it could not be listed).
    virtual void leave() = 0;
};

// The depth-first walk shared by both modes. Every directory is listed
// whole (see Lister) before its entry is shown; with more than one CPU,
// helper threads list the directories ahead of the walk and share the
// status queries of a large one, but the visitor and the logger are called
// only from the walk's own thread, in the order of the one-thread walk.
// Failures are written through the logger at the point where the walk
// reaches the entry, in this order:
//   "stat PATH: ..."  the entry's status could not be read; it is skipped;
//   "open PATH: ..."  after the entry's own line, when it cannot be opened
//                     for reading (also "too many levels of symbolic links"
//                     for a directory that is already on the walk path).
// A directory whose path reaches it only through more symbolic links than
// the system follows is, by the status rule, a link that cannot be
// followed: shown as such and not entered, silently. Named pipes and devices
// are never opened. The walk holds no recursion: its depth costs heap, not
// stack. Listings come through one door, a ListingSource made for each walk,
// which owns the helper threads and the directories kept open to open
// others from (so an open costs the same at any depth).
class Walker {
public:
    // Walks with the helper threads planPool() gives, as suits the start's file
    // system.
    explicit Walker(Logger& logger);
    // Walks with `helpers` helper threads (0: on the calling thread alone).
    Walker(Logger& logger, unsigned helpers);
    // Walks with the pool `plan` describes (its helpers 0: alone).
    Walker(Logger& logger, const PoolPlan& plan);
    ~Walker();

    // Walks the directory `start`, named as typed: it is opened and
    // reported by that text, and the paths below it are joined to its
    // cleaned form. Visible entries that `rule` does not show are left out,
    // with all they hold. Call from one thread at a time.
    void walk(std::string_view start, const ShowRule& rule, WalkVisitor& visitor);

    // For tests and measurement, after walk() (same thread): what the last
    // walk's pool did (all 0 after a walk without helpers).
    PoolStatistics statistics() const { return statistics_; }

private:
    struct Frame {
        Listing listing;
        std::size_t next = 0;
        std::size_t baseLength = 0;  // length of this directory's path
        Ancestry chain;              // this directory and those above it
    };

    Logger& logger_;
    std::optional<PoolPlan> plan_;  // unset: chosen for each walk
    Lister lister_;
    std::deque<Frame> frames_;  // kept across levels so their buffers are reused
    std::string path_;
    PoolStatistics statistics_;
};
