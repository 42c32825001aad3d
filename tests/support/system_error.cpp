/*
 * Turns an error number into an exception naming the failed call.
 */
#include "support/system_error.hpp"

#include <cstring>
#include <stdexcept>

namespace e2e {

void systemError(const std::string& what, int code) {
    throw std::runtime_error(what + ": " + std::strerror(code));
}

}  // namespace e2e
