#pragma once

#include <cstdint>

#include "list/status.hpp"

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
