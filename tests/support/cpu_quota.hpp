#pragma once

// A control group of the test's own with a CPU quota, for runs of the
// program throttled in the middle of whatever they do: each run joins it
// (RunOptions::cgroupProcs) and the group is removed when the object goes.
// It needs root and a writable CPU controller: cgroup v1's `cpu` hierarchy,
// or a cgroup v2 hierarchy whose `cpu` controller can be enabled for a
// child (cpu.max).

#include <memory>
#include <string>

namespace e2e {

class CpuQuotaGroup {
public:
    // A new group whose processes together get `quotaMicroseconds` of CPU
    // in every period of `periodMicroseconds`; null, with the reason in
    // `whyNot`, where none can be made.
    static std::unique_ptr<CpuQuotaGroup> make(unsigned quotaMicroseconds,
                                               unsigned periodMicroseconds, std::string& whyNot);
    // Removes the group; every process that joined it must have ended.
    ~CpuQuotaGroup();
    CpuQuotaGroup(const CpuQuotaGroup&) = delete;
    CpuQuotaGroup& operator=(const CpuQuotaGroup&) = delete;

    // The group's cgroup.procs, for RunOptions::cgroupProcs.
    std::string procs() const { return directory_ + "/cgroup.procs"; }
    // "cgroup v1 at PATH" or "cgroup v2 at PATH", for messages.
    const std::string& description() const { return description_; }

private:
    CpuQuotaGroup(std::string directory, std::string description)
        : directory_(std::move(directory)), description_(std::move(description)) {}

    std::string directory_;
    std::string description_;
};

}  // namespace e2e
