#pragma once

// How the test helpers fail when the machine refuses them something: an
// exception, so that the test that asked fails with the call and its reason.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace e2e {

// Throws std::runtime_error with "`what`: " and the text of `code`.
[[noreturn]] inline void systemError(const std::string& what, int code = errno) {
    throw std::runtime_error(what + ": " + std::strerror(code));
}

}  // namespace e2e
