#pragma once

// A control group of the test's own, for runs of the program under a limit
// the kernel keeps for a group of processes: a CPU quota, which throttles
// every thread wherever it is, or a limit on the tasks (threads included),
// which makes thread creation fail at a chosen helper. Each run joins it
// (RunOptions::cgroupProcs) and the group is removed when the object goes.
// It needs root and a writable controller: cgroup v1's own hierarchy for
// it, or a cgroup v2 hierarchy whose controller can be enabled for a child.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

class ControlGroup {
public:
    // A new group whose processes together get `quotaMicroseconds` of CPU
    // in every period of `periodMicroseconds`; null, with the reason in
    // `whyNot`, where none can be made.
    static std::unique_ptr<ControlGroup> cpuQuota(unsigned quotaMicroseconds,
                                                  unsigned periodMicroseconds, std::string& whyNot);
    // A new group whose processes together may have `tasks` threads at most
    // (a process is one); null, with the reason in `whyNot`, where none can
    // be made.
    static std::unique_ptr<ControlGroup> taskLimit(unsigned tasks, std::string& whyNot);
    // Removes the group; every process that joined it must have ended.
    ~ControlGroup();
    ControlGroup(const ControlGroup&) = delete;
    ControlGroup& operator=(const ControlGroup&) = delete;

    // The group's cgroup.procs, for RunOptions::cgroupProcs.
    std::string procs() const { return directory_ + "/cgroup.procs"; }
    // "cgroup v1 at PATH" or "cgroup v2 at PATH", for messages.
    const std::string& description() const { return description_; }

private:
    // The control files to write, in order, as "file", "value".
    using Settings = std::vector<std::pair<std::string, std::string>>;
    static std::unique_ptr<ControlGroup> make(const std::string& controller,
                                              const std::vector<std::string>& v1Mounts,
                                              const Settings& v1, const Settings& v2,
                                              std::string& whyNot);
    ControlGroup(std::string directory, std::string description)
        : directory_(std::move(directory)), description_(std::move(description)) {}

    std::string directory_;
    std::string description_;
};

}  // namespace e2e
