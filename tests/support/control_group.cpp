#include "support/control_group.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        return "cannot write \"" + text + "\" to " + path + ": " + std::strerror(error);
    }
    return {};
}

std::string readControl(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool hasWord(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (w == word || w == "+" + word) return true;
    }
    return false;
}

// Unique among the groups of every test process, one process making several.
std::string groupName() {
    static std::atomic<unsigned> made{0};
    return "freshtree-test-group-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
}

// A new directory `parent`/name; empty when made, else why not.
std::string makeGroup(const std::string& parent, std::string& directory) {
    directory = parent + "/" + groupName();
    if (::mkdir(directory.c_str(), 0755) != 0) {
        return "cannot make " + directory + ": " + std::strerror(errno);
    }
    return {};
}

}  // namespace

std::unique_ptr<ControlGroup> ControlGroup::cpuQuota(unsigned quotaMicroseconds,
                                                     unsigned periodMicroseconds,
                                                     std::string& whyNot) {
    return make(
        "cpu", {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"},
        {{"cpu.cfs_period_us", std::to_string(periodMicroseconds)},
         {"cpu.cfs_quota_us", std::to_string(quotaMicroseconds)}},
        {{"cpu.max", std::to_string(quotaMicroseconds) + " " + std::to_string(periodMicroseconds)}},
        whyNot);
}

std::unique_ptr<ControlGroup> ControlGroup::taskLimit(unsigned tasks, std::string& whyNot) {
    const Settings both = {{"pids.max", std::to_string(tasks)}};
    return make("pids", {"/sys/fs/cgroup/pids"}, both, both, whyNot);
}

std::unique_ptr<ControlGroup> ControlGroup::make(const std::string& controller,
                                                 const std::vector<std::string>& v1Mounts,
                                                 const Settings& v1, const Settings& v2,
                                                 std::string& whyNot) {
    if (!isRoot()) {
        whyNot = "not root: only root may make a control group with a " + controller + " limit";
        return nullptr;
    }
    std::string reasons;
    const auto settle = [&](const std::string& directory, const std::string& description,
                            const Settings& settings) -> std::unique_ptr<ControlGroup> {
        std::unique_ptr<ControlGroup> group(new ControlGroup(directory, description));
        for (const auto& [file, value] : settings) {
            const std::string error = writeControl(directory + "/" + file, value);
            if (!error.empty()) {
                reasons += (reasons.empty() ? "" : "; ") + error;
                return nullptr;
            }
        }
        return group;
    };
    // cgroup v1: the controller's own hierarchy.
    for (const std::string& mount : v1Mounts) {
        if (!exists(mount + "/cgroup.procs")) continue;
        std::string directory;
        if (const std::string error = makeGroup(mount, directory); !error.empty()) {
            reasons += (reasons.empty() ? "" : "; ") + error;
            continue;
        }
        if (auto group = settle(directory, "cgroup v1 at " + directory, v1)) return group;
    }
    // cgroup v2: a child of the hierarchy's root, with the controller
    // enabled for the root's children if it is not yet.
    for (const std::string v2Mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (!exists(v2Mount + "/cgroup.controllers")) continue;
        if (!hasWord(readControl(v2Mount + "/cgroup.controllers"), controller)) {
            reasons += (reasons.empty() ? "" : "; ") + std::string("cgroup v2 at ") + v2Mount +
                       " has no " + controller + " controller";
            continue;
        }
        std::string error;
        if (!hasWord(readControl(v2Mount + "/cgroup.subtree_control"), controller)) {
            error = writeControl(v2Mount + "/cgroup.subtree_control", "+" + controller);
        }
        std::string directory;
        if (error.empty()) error = makeGroup(v2Mount, directory);
        if (!error.empty()) {
            reasons += (reasons.empty() ? "" : "; ") + error;
            continue;
        }
        if (auto group = settle(directory, "cgroup v2 at " + directory, v2)) return group;
    }
    whyNot = reasons.empty()
                 ? "no cgroup hierarchy with a " + controller +
                       " controller is mounted below /sys/fs/cgroup"
                 : "no control group with a " + controller + " limit can be made: " + reasons;
    return nullptr;
}

ControlGroup::~ControlGroup() {
    // Its last process may still be leaving it a moment after it was reaped.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (::rmdir(directory_.c_str()) == 0 || errno != EBUSY) return;
        ::usleep(1000);
    }
}

}  // namespace e2e
