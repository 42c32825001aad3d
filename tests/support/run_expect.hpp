#pragma once

// The whole outcome of a run checked at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace e2e {

// Standard output exactly, standard error as error lines with these
// messages (see areErrorLines), the exit status, and no signal; each
// difference is a failure of its own.
void expectRun(const Run& r, const std::string& out, const std::vector<std::string>& errors,
               int exitCode);

}  // namespace e2e

// expectRun, with the calling test's line in a failure's trace.
#define EXPECT_RUN(...)                    \
    do {                                   \
        SCOPED_TRACE("expected run here"); \
        e2e::expectRun(__VA_ARGS__);       \
    } while (0)
