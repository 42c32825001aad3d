#pragma once

// Reading back what the program wrote to a file.

#include <string>

namespace e2e {

// The whole content of the file at `path`; throws if it cannot be read.
std::string readFile(const std::string& path);

}  // namespace e2e
