#include "mpi/launcher_binding.hpp"

#include "sys/environment.hpp"
#include "sys/platform.hpp"

namespace {

bool set(const char* name) {
    const char* value = readText(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

void undoDefaultBinding() {
    // What mpirun puts in each rank's environment: the first when it bound
    // the rank, the others only when a binding or a set of CPUs was asked for.
    if (!set("OMPI_MCA_orte_bound_at_launch") || set("OMPI_MCA_hwloc_base_binding_policy") ||
        set("OMPI_MCA_hwloc_base_cpu_set")) {
        return;
    }
    // Left bound, the walk runs as freshtree bound alike does: nothing is lost but speed.
    (void)useEveryCpu();
}
