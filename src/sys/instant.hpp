#pragma once

#include <compare>
#include <cstdint>

// An absolute instant on the UTC time line: whole seconds since
// 1970-01-01 00:00:00 UTC (negative before it) and nanoseconds within that
// second (0 to 999,999,999). Ordered seconds first, then nanoseconds.
struct Instant {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};
