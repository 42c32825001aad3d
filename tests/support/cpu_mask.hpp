#pragma once

// The CPUs a run of the program may use. ctest runs the suite twice, with
// FRESHTREE_TEST_CPUS=1 (the one-thread walk) and with several CPUs (the
// walk with helper threads); the variable is read here, by the test runner,
// which sets the child's affinity mask. The program reads no such variable.

#include <sched.h>

#include <optional>

namespace e2e {

// The number of CPUs in the test process's own affinity mask.
unsigned availableCpus();

// The mask for a child that may use `count` CPUs (the first ones of the
// test's own mask, as many as it has, at least one); without `count`, the
// number in FRESHTREE_TEST_CPUS; neither: none (the mask is inherited).
std::optional<cpu_set_t> childCpus(std::optional<unsigned> count);

}  // namespace e2e
