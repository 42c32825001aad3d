#pragma once

#include <string_view>

#include "sys/instant.hpp"
#include "walk/counter.hpp"

class Output;
class Progress;

// The text walk: writes to `out` one line per shown entry below `base`,
// pre-order, in byte order of the names, each line being `prefix`, the
// connector ("├── ", or "└── " for the last name of the whole listing), the
// name and a line feed. Hidden names and entries modified before `t` are not
// shown, not counted and not walked into. On a terminal, control bytes of
// names are shown as "?". Every shown entry adds one to `counter`. Failures
// go to the error logger as they are met. Call from the main thread; the
// walk may use helper threads of its own. Each shown entry is also reported
// to `progress` when one is given.
void tree(std::string_view prefix, Counter& counter, std::string_view base, Instant t, Output& out,
          Progress* progress = nullptr);
