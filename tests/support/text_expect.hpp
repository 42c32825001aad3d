#pragma once

// The pieces of expected text-mode output.

#include <string>

namespace e2e {

// The tree connectors and prefix pieces of text mode.
inline const std::string T = "├── ";
inline const std::string L = "└── ";
inline const std::string P = "│   ";
inline const std::string B = "    ";

// The summary line for these tallies, line feed included.
std::string summary(long long directories, long long files);

}  // namespace e2e
