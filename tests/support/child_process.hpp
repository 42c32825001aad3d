#pragma once

// A piece of a test run in a child process of its own: for what ends or
// changes the process (a signal's default action, a signal handler, an
// exit), which the test itself must survive.

#include <functional>

namespace e2e {

// Runs `body` in a forked child, which exits with 0 when `body` returns,
// and returns the child's wait status.
int inChild(const std::function<void()>& body);

}  // namespace e2e
