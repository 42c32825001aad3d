/*
 * Tells by the effective uid, and for root by an executable setpriv in either place, whether
 * permission bits can be tested.
 */
#include "support/unprivileged.hpp"

#include <unistd.h>

namespace e2e {

bool isRoot() { return ::geteuid() == 0; }

std::string unprivilegedUnavailable() {
    if (!isRoot()) return {};
    if (::access("/usr/bin/setpriv", X_OK) == 0 || ::access("/bin/setpriv", X_OK) == 0) return {};
    return "running as root and setpriv (util-linux) is not installed, so permission bits "
           "cannot be tested";
}

}  // namespace e2e
