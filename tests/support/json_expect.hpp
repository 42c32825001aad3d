#pragma once

// Expected JSON documents for comparing output.json byte for byte, laid
// out by one encoder of the tests' own, which shares nothing with the
// program's writer: the indented layout of compact text, the quoting of
// names, and documents built from a description of the folders.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Re-lays compact text (no whitespace outside strings) in the indented
// layout, piece by piece: four spaces per level, members as "name": value,
// empty containers as {} and [], no line feed after the last byte. Bytes
// inside strings are copied untouched. Any input is accepted: bytes other
// than brackets, commas and colons outside strings are copied as they are,
// and surplus closing brackets do not take the indentation below zero. A
// piece may end anywhere, even inside a string or an escape.
class JsonLayout {
public:
    // Appends the layout of `compact`, the next piece, to `out`.
    void add(std::string_view compact, std::string& out);

private:
    std::size_t depth_ = 0;
    bool pending_ = false;  // a container opened, its first member not met yet
    bool inString_ = false;
    bool escaped_ = false;
};

// The indented layout of the whole of `compact` (see JsonLayout).
std::string indentJson(std::string_view compact);

namespace e2e {

// `raw` (a name's bytes) as a document's string, quotes included: `"`, `\`,
// line feed, carriage return and tab by their short escapes; `<`, `>`, `&`,
// the other control characters, U+2028 and U+2029 as \u00XX or \u20XX;
// each byte that starts no well-formed UTF-8 sequence as \ufffd; the rest
// as it is.
std::string jsonQuoted(std::string_view raw);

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
