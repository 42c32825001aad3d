/*
 * Converts a calendar day to epoch seconds: 1970-01-02 is day 1, so 86400; earlier years give
 * negative values.
 */
#include "support/file_time.hpp"

#include <chrono>

namespace e2e {

std::int64_t utcDay(int year, unsigned month, unsigned day) {
    const std::chrono::sys_days d{std::chrono::year{year} / std::chrono::month{month} /
                                  std::chrono::day{day}};
    return d.time_since_epoch().count() * 86400LL;
}

}  // namespace e2e
