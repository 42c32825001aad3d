#pragma once

// Whether a test can run the program without privileges. Root ignores
// permission bits, so a test of an unreadable entry proves nothing unless
// the program runs as uid/gid 65534 (RunOptions::asNobody); such a test
// starts with E2E_REQUIRE_UNPRIVILEGED() and is skipped, saying why, where
// that is impossible.

#include <gtest/gtest.h>

#include <string>

namespace e2e {

bool isRoot();

// Why the program cannot be run without privileges here, or empty when it
// can: as root through setpriv, otherwise directly.
std::string unprivilegedUnavailable();

}  // namespace e2e

#define E2E_REQUIRE_UNPRIVILEGED()                                        \
    do {                                                                  \
        const std::string e2eWhyNot = ::e2e::unprivilegedUnavailable();   \
        if (!e2eWhyNot.empty()) GTEST_SKIP() << "SKIPPED: " << e2eWhyNot; \
    } while (0)
