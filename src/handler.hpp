#pragma once

#include <cstdint>
#include <string_view>

#include "instant.hpp"
#include "path.hpp"
#include "status.hpp"

class Output;

// The tallies of one run: every shown entry adds one to exactly one of them.
struct Counter {
    std::int64_t files = 0;
    std::int64_t directories = 0;

    // Counts an entry of type `type` (found by the status query, which
    // follows symbolic links): a directory adds to `directories`, anything
    // else (regular file, device, socket, named pipe, unreachable link) to
    // `files`.
    void isDir(FileType type);
};

// The text walk: writes to `out` one line per shown entry below `base`,
// pre-order, in byte order of the names, each line being `prefix`, the
// connector ("├── ", or "└── " for the last name of the whole listing), the
// name and a line feed. Hidden names and entries modified before `t` are not
// shown, not counted and not walked into. On a terminal, control bytes of
// names are shown as "?". Failures go to the error logger as they are met.
void tree(std::string_view prefix, Counter& counter, std::string_view base, Instant t,
          Output& out);
