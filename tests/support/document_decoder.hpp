#pragma once

// A strict reading of a JSON document, independent of the program's own
// code, for checking what output.json decodes to. Needs python3 (check
// with haveTool first).

#include <string>
#include <string_view>

#include "support/shell.hpp"

namespace e2e {

// The bytes of `text` as lower-case hexadecimal digits.
std::string hex(std::string_view text);

// Reads the document at `path`: the file must be well-formed UTF-8 and
// valid JSON without duplicate members, every folder exactly {Name, Files,
// Folders} and every file exactly {Name}; otherwise the exit status is not
// 0. Its output lists every decoded string in document order, one line
// each, as a tag and the string's UTF-8 bytes in hexadecimal (see hex):
// "N" a folder's Name, "F" a file's Name, "K" a member name of Folders.
CommandResult decodeDocument(const std::string& path);

}  // namespace e2e
