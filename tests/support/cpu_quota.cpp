/*
 * Makes a control group directory, sets its CPU quota through control files, and removes the
 * directory when the owning object is destroyed. The v1 hierarchies are tried first, then v2, and
 * the first group that takes its settings is returned. The writing helpers report failure as text,
 * empty for success, and the texts from the places that failed are joined into one reason for the
 * caller.
 */
#include "support/cpu_quota.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/unprivileged.hpp"

namespace e2e {

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Writes `text` to the control file `path` in one write; empty when it
// took, else why not.
std::string writeControl(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    const ssize_t n = ::write(fd, text.data(), text.size());
    // close() may change errno, so the write's error is kept first.
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        return "cannot write \"" + text + "\" to " + path + ": " + std::strerror(error);
    }
    return {};
}

// A file that cannot be opened reads as empty text, in which hasWord finds nothing.
std::string readControl(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares whole words, so that "cpuset" does not pass for "cpu"; the form with a plus sign counts
// as well.
bool hasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (w == word || w == "+" + word) return true;
    }
    return false;
}

// The process id keeps test processes that run at once apart. Within one process, a second group
// in the same hierarchy fails at mkdir while the first still stands.
std::string groupName() { return "freshtree-test-quota-" + std::to_string(::getpid()); }

// A new directory `parent`/name; empty when made, else why not.
std::string makeGroup(const std::string& parent, std::string& directory) {
    directory = parent + "/" + groupName();
    if (::mkdir(directory.c_str(), 0755) != 0) {
        return "cannot make " + directory + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::unique_ptr<CpuQuotaGroup> CpuQuotaGroup::make(unsigned quotaMicroseconds,
                                                   unsigned periodMicroseconds,
                                                   std::string& whyNot) {
    if (!isRoot()) {
        whyNot = "not root: only root may make a control group with a CPU quota";
        return nullptr;
    }
    std::string reasons;
    // cgroup v1: the cpu controller's own hierarchy.
    for (const std::string v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        if (!exists(v1 + "/cpu.cfs_quota_us")) continue;
        std::string directory;
        std::string error = makeGroup(v1, directory);
        if (error.empty()) {
            // The object owns the directory from here on, so if a setting below fails, leaving
            // this block removes the group again. The constructor is private, which rules out
            // make_unique.
            std::unique_ptr<CpuQuotaGroup> group(
                new CpuQuotaGroup(directory, "cgroup v1 at " + directory));
            error =
                writeControl(directory + "/cpu.cfs_period_us", std::to_string(periodMicroseconds));
            if (error.empty()) {
                error = writeControl(directory + "/cpu.cfs_quota_us",
                                     std::to_string(quotaMicroseconds));
            }
            if (error.empty()) return group;
        }
        reasons += (reasons.empty() ? "" : "; ") + error;
    }
    // cgroup v2: a child of the hierarchy's root, with the cpu controller
    // enabled for the root's children if it is not yet.
    for (const std::string v2 : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (!exists(v2 + "/cgroup.controllers")) continue;
        if (!hasWord(readControl(v2 + "/cgroup.controllers"), "cpu")) {
            reasons += (reasons.empty() ? "" : "; ") + std::string("cgroup v2 at ") + v2 +
                       " has no cpu controller";
            continue;
        }
        std::string error;
        if (!hasWord(readControl(v2 + "/cgroup.subtree_control"), "cpu")) {
            // A v2 child group has cpu.max only when its parent enables cpu in
            // cgroup.subtree_control, so this has to succeed before the quota can be written.
            error = writeControl(v2 + "/cgroup.subtree_control", "+cpu");
        }
        std::string directory;
        if (error.empty()) error = makeGroup(v2, directory);
        if (error.empty()) {
            std::unique_ptr<CpuQuotaGroup> group(
                new CpuQuotaGroup(directory, "cgroup v2 at " + directory));
            // One line holds both numbers, quota first: "20000 100000" allows a fifth of one CPU.
            error = writeControl(directory + "/cpu.max", std::to_string(quotaMicroseconds) + " " +
                                                             std::to_string(periodMicroseconds));
            if (error.empty()) return group;
        }
        reasons += (reasons.empty() ? "" : "; ") + error;
    }
    // Empty reasons mean that neither loop found a hierarchy to try.
    whyNot = reasons.empty() ? "no cgroup hierarchy with a cpu controller is mounted below "
                               "/sys/fs/cgroup"
                             : "no control group with a CPU quota can be made: " + reasons;
    return nullptr;
}

CpuQuotaGroup::~CpuQuotaGroup() {
    // Its last process may still be leaving it a moment after it was reaped.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // rmdir removes a control group although its control files are still listed in it. Only
        // EBUSY is worth another try; after 1000 tries with a millisecond between them the
        // directory is left behind.
        if (::rmdir(directory_.c_str()) == 0 || errno != EBUSY) return;
        ::usleep(1000);
    }
}

}  // namespace e2e
