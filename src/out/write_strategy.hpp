#pragma once

#include <sys/types.h>

#include <cstdint>

// How a new version of a file takes the old one's place, chosen by one
// function of what was found of the old one, so that every way a document
// file ends is one row of a table (planFor).

// What the name led to when it was opened at the start.
enum class TargetKind : std::uint8_t {
    absent,        // nothing: the new file is linked in under the name
    danglingLink,  // a symbolic link to nothing: the kernel's open at the end makes its target
    regular,       // a regular file
    special,       // a pipe, a device or a socket
};

// What is known of the target. A fact not yet tried counts as the
// favourable answer, and the plan is made again once it is known.
struct TargetFacts {
    TargetKind kind = TargetKind::absent;
    nlink_t links = 1;            // hard links of a regular file
    bool inItsDirectory = false;  // the directory holding the regular file is open, and its
                                  // name there leads to the opened file itself
    bool roomBeside = true;       // a new file could be made in that directory
    bool ownerKept = true;        // the new file could take the old one's owner and mode
};

enum class Strategy : std::uint8_t {
    // A new file renamed over the old one in its directory, or linked in
    // under the name where there was none: the file is the old one or the
    // complete new one at every moment.
    replaceByNewFile,
    // The bytes copied into the opened file, the space reserved first,
    // where a rename would lose what the user has (a pipe or a device,
    // other hard links, an owner that cannot be kept, no directory for the
    // new file) or the target is made only by the kernel's open at the end.
    writeInPlace,
};

// Where the new version waits while it is written.
enum class NewVersionPlace : std::uint8_t {
    besideTarget,        // in the directory of the target's name
    temporaryDirectory,  // in $TMPDIR (/tmp without one), to be copied in
};

struct WritePlan {
    Strategy strategy;
    NewVersionPlace place;
};

// The plan for a target as far as it is known. Pure.
WritePlan planFor(const TargetFacts& facts);
