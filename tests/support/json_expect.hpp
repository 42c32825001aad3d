#pragma once

// Expected JSON documents, built from a description of the folders, for
// comparing output.json byte for byte.

#include <string>
#include <vector>

namespace e2e {

// A folder with its Name, its Files' names and its child folders, every
// text already in its written (escaped) form and everything in document
// order.
struct JsonFolder {
    std::string name;
    std::vector<std::string> files{};
    std::vector<JsonFolder> folders{};
};

// The document of `root` in the indented layout of output.json, without a
// line feed after the final brace.
std::string jsonDocument(const JsonFolder& root);

}  // namespace e2e
