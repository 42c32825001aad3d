// Linked into the program only for the tests (freshtree_stepped_clock):
// before main, the status line's clock becomes one that the environment
// drives. Each reading is FRESHTREE_TEST_CLOCK_STEP milliseconds after the
// one before (0, the clock stands still, when unset), so that a test knows
// from the walk alone when the line is drawn: with 1000, at every entry.

#include <cstdint>
#include <cstdlib>

#include "cli/run_state.hpp"

namespace {

std::int64_t step = 0;
std::int64_t now = 0;

std::int64_t steppedClock() { return now += step; }

const bool installed = [] {
    if (const char* text = std::getenv("FRESHTREE_TEST_CLOCK_STEP")) step = std::atoll(text);
    progressClock = steppedClock;
    return true;
}();

}  // namespace
