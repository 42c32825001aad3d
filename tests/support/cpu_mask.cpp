/*
 * Turns a CPU count, given or read from the environment, into a subset of the process's own
 * affinity mask.
 */
#include "support/cpu_mask.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/system_error.hpp"

namespace e2e {

namespace {

cpu_set_t ownMask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) systemError("sched_getaffinity");
    return set;
}

}  // namespace

unsigned availableCpus() {
    const cpu_set_t own = ownMask();
    return static_cast<unsigned>(CPU_COUNT(&own));
}

std::optional<cpu_set_t> childCpus(std::optional<unsigned> count) {
    if (!count) {
        const char* text = std::getenv("FRESHTREE_TEST_CPUS");
        if (text == nullptr || *text == '\0') return std::nullopt;
        // Text that is not a number gives 0, which the loop below raises to 1.
        count = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    }
    const cpu_set_t own = ownMask();
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    unsigned taken = 0;
    // With own CPUs 2, 3 and 5, a count of 2 picks 2 and 3, and a count of 8 picks all three.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < std::max(*count, 1u); ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    return chosen;
}

}  // namespace e2e
