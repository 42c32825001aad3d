// The system-call floor of a text-mode walk: the same calls freshtree must
// make, and nothing else. It opens each directory by its path, reads its
// names in 256 KiB batches, queries the status of every visible name
// relative to the open directory, closes it, and walks on into the
// subdirectories. No sorting, no output, no date test, no order: with
// `-t N`, N threads take directories from one shared queue (default 1).
//
//   g++ -O2 -std=c++20 -pthread bench/syscall_floor.cpp -o /tmp/syscall_floor
//   /tmp/syscall_floor /tmp/freshtree-bench/src
//   /tmp/syscall_floor -t 8 /tmp/freshtree-bench/src
//
// Its time against freshtree's shows how much of a run is the program's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/sys/linux_dirent.hpp"

namespace {

// The directories not yet listed, shared by every thread. A thread that
// finds it empty waits while others are listing (they may add more); the
// walk is done when it is empty and no thread is listing.
class Queue {
public:
    explicit Queue(std::string start) { pending_.push_back(std::move(start)); }

    // The next directory to list; false when the walk is done.
    bool take(std::string& path) {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return !pending_.empty() || listing_ == 0; });
        if (pending_.empty()) return false;
        path = std::move(pending_.back());
        pending_.pop_back();
        ++listing_;
        return true;
    }

    // The subdirectories of a directory taken, once it is listed.
    void done(std::vector<std::string>& found) {
        {
            const std::lock_guard lock(mutex_);
            for (std::string& path : found) pending_.push_back(std::move(path));
            --listing_;
        }
        found.clear();
        more_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable more_;
    std::vector<std::string> pending_;
    unsigned listing_ = 0;
};

struct Counts {
    long directories = 0;
    long statuses = 0;
};

void work(Queue& queue, Counts& counts) {
    std::vector<char> buffer(256 * 1024);
    std::vector<std::string> found;
    std::string path;
    while (queue.take(path)) {
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ++counts.directories;
            long n;
            while ((n = syscall(SYS_getdents64, fd, buffer.data(), buffer.size())) > 0) {
                for (long at = 0; at < n;) {
                    const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer.data() + at);
                    at += entry->length;
                    if (entry->inode == 0 || entry->name[0] == '.') continue;
                    struct stat status;
                    if (fstatat(fd, entry->name, &status, 0) != 0) continue;
                    ++counts.statuses;
                    if (S_ISDIR(status.st_mode)) found.push_back(path + "/" + entry->name);
                }
            }
            close(fd);
        }
        queue.done(found);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 1;
    if (argc == 4 && std::strcmp(argv[1], "-t") == 0) {
        threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || threads == 0) {
        std::fprintf(stderr, "usage: %s [-t THREADS] DIR\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    Queue queue(argv[1]);
    std::vector<Counts> counts(threads);
    std::vector<std::thread> others;
    for (unsigned t = 1; t < threads; ++t) {
        others.emplace_back([&queue, &counts, t] { work(queue, counts[t]); });
    }
    work(queue, counts[0]);
    for (std::thread& thread : others) thread.join();
    Counts total;
    for (const Counts& c : counts) {
        total.directories += c.directories;
        total.statuses += c.statuses;
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%ld directories read, %ld status queries, %u threads, %.0f ms\n",
                total.directories, total.statuses, threads, took.count());
}
