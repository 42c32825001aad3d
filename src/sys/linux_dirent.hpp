#pragma once

#include <cstdint>

// The record layout of Linux's getdents64: the Linux backend's directory
// reads, and the benchmark's floor program, which reads them the same way.
struct LinuxDirent {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};
