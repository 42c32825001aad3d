#pragma once

// Output taken apart into its lines.

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The text split after every line feed, each piece keeping its line feed;
// a last piece without one is kept. The empty text has no lines.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace e2e
