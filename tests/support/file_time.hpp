#pragma once

// Modification times as tests give them to the entries of a tree.

#include <cstdint>

namespace e2e {

// Seconds since the epoch of 00:00:00 UTC on the given day.
std::int64_t utcDay(int year, unsigned month, unsigned day);

struct Time {
    std::int64_t seconds = 0;
    long nanoseconds = 0;
};

}  // namespace e2e
