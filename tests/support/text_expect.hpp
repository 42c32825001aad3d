#pragma once

// The pieces of expected text-mode output, and output taken apart into
// its lines.

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The tree connectors and prefix pieces of text mode.
inline const std::string T = "├── ";
inline const std::string L = "└── ";
inline const std::string P = "│   ";
inline const std::string B = "    ";

// The summary line for these tallies, line feed included.
std::string summary(long long directories, long long files);

// The text split after every line feed, each piece keeping its line feed;
// a last piece without one is kept. The empty text has no lines.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace e2e
