// The system-call floor of a text-mode walk: the same calls freshtree must
// make, and nothing else. It opens each directory by its path, reads its
// names in 256 KiB batches, queries the status of every visible name
// relative to the open directory, closes it, and walks on into the
// subdirectories. No sorting, no output, no date test.
//
//   g++ -O2 -std=c++20 bench/syscall_floor.cpp -o /tmp/syscall_floor
//   /tmp/syscall_floor /tmp/freshtree-bench/src
//
// Its time against freshtree's shows how much of a run is the program's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../src/linux_dirent.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    static char buffer[256 * 1024];
    const auto start = std::chrono::steady_clock::now();
    long statuses = 0, directories = 0;
    std::vector<std::string> pending{argv[1]};
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ++directories;
        long n;
        while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer + at);
                at += entry->length;
                if (entry->inode == 0 || entry->name[0] == '.') continue;
                struct stat status;
                if (fstatat(fd, entry->name, &status, 0) != 0) continue;
                ++statuses;
                if (S_ISDIR(status.st_mode)) pending.push_back(path + "/" + entry->name);
            }
        }
        close(fd);
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%ld directories read, %ld status queries, %.0f ms\n", directories, statuses,
                took.count());
}
