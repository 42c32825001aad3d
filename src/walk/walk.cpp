#include "walk/walk.hpp"

#include <cerrno>

#include "base/error_logger.hpp"
#include "base/error_text.hpp"
#include "list/path.hpp"
#include "walk/listing_source.hpp"

Walker::Walker(Logger& logger) : logger_(logger) {}

Walker::Walker(Logger& logger, unsigned helpers)
    : logger_(logger), plan_(PoolPlan::fixed(helpers)) {}

Walker::Walker(Logger& logger, const PoolPlan& plan) : logger_(logger), plan_(plan) {}

Walker::~Walker() = default;

void Walker::walk(std::string_view start, const ShowRule& rule, WalkVisitor& visitor) {
    // Cleared first, so that a walk left by an exception does not show the previous walk's
    // numbers.
    statistics_ = PoolStatistics{};
    ListingSource source(lister_, plan_, start, rule);

    if (frames_.empty()) frames_.emplace_back();
    const std::string cleaned = cleanPath(start);
    path_ = cleaned == "." ? std::string() : cleaned;

    Frame& root = frames_[0];
    root.baseLength = path_.size();
    root.next = 0;
    root.chain = source.start(path_, root.listing);
    if (root.listing.openError != 0) {
        logger_.line({Failure{systemFailure("open", std::string(start), root.listing.openError)}});
    }
    if (root.listing.opened) visitor.contents(ListedEntries(root.listing));

    std::size_t depth = 0;
    for (;;) {
        Frame& frame = frames_[depth];
        // True at once for an empty listing. The start ends the loop without visitor.leave(),
        // since no entry() opened it.
        if (frame.next == frame.listing.entries.size()) {
            source.leave(depth);
            if (depth == 0) break;
            --depth;
            visitor.leave();
            continue;
        }
        const ListedEntry& entry = frame.listing.entries[frame.next++];
        const std::string_view name = frame.listing.name(entry);
        // Deeper levels leave their names on the path: with the start `a`, baseLength is 1, and
        // all past it is cut before the next name.
        path_.resize(frame.baseLength);
        appendEntry(path_, name);

        if (entry.statError != 0) {
            logger_.line({Failure{systemFailure("stat", path_, entry.statError)}});
            continue;
        }
        const Descent descent = descentInto(frame.listing, entry, frame.chain);
        if (descent == Descent::none) {
            visitor.entry(name, entry.type, entry.last);
            if (entry.openError != 0) {
                logger_.line({Failure{systemFailure("open", path_, entry.openError)}});
            }
            continue;
        }
        if (descent == Descent::loop) {
            visitor.entry(name, FileType::directory, entry.last);
            logger_.line({Failure{systemFailure("open", path_, ELOOP)}});
            visitor.leave();
            continue;
        }
        // Appending to a deque keeps references to its elements valid, so `frame` and `entry`
        // still hold below; a vector could move them.
        if (frames_.size() == depth + 1) frames_.emplace_back();
        Frame& child = frames_[depth + 1];
        child.chain = Ancestry(frame.listing.identities[entry.identity], frame.chain);
        source.enter(depth + 1, path_, child.chain, frame.listing.childThroughLinks(entry),
                     child.listing);
        visitor.entry(name, FileType::directory, entry.last);
        // Depth stays as it is, so the next subdirectory reuses this child frame.
        if (child.listing.openError != 0) {
            logger_.line({Failure{systemFailure("open", path_, child.listing.openError)}});
            visitor.leave();
            continue;
        }
        visitor.contents(ListedEntries(child.listing));
        child.baseLength = path_.size();
        child.next = 0;
        ++depth;
    }
    statistics_ = source.statistics();
}
