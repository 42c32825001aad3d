#pragma once

// A walk run in the test's own process and written down: each entry shown
// and each leave as a line, then the error lines it wrote, so that two
// walks (one thread against helpers, say) compare as text.

#include <string>

#include "list/listing.hpp"
#include "pool/pool_plan.hpp"
#include "pool/pool_statistics.hpp"

namespace e2e {

struct RecordedWalk {
    std::string text;           // "name[/][ last]" per entry, ".." per leave, "errors:", the lines
    PoolStatistics statistics;  // what the pool did
};

// The walk of `start` by `plan`, showing what `rule` shows.
RecordedWalk recordWalk(const std::string& start, const PoolPlan& plan, const ShowRule& rule = {});

}  // namespace e2e
