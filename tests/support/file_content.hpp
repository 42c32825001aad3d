#pragma once

// Reading back what the program wrote: a file's content, and what a
// directory holds.

#include <sys/stat.h>

#include <string>
#include <vector>

namespace e2e {

// The whole content of the file at `path`; throws if it cannot be read.
std::string readFile(const std::string& path);

// Whether an entry named `path` exists (a link itself counts).
bool exists(const std::string& path);

// The status of `path` itself, not following a link; throws if it cannot
// be read.
struct stat statOf(const std::string& path);

// The names in the directory `path`, hidden ones included ("." and ".."
// not), sorted; throws if it cannot be read.
std::vector<std::string> namesIn(const std::string& path);

}  // namespace e2e
