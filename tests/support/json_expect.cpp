/*
 * Builds the expected JSON text by plain recursion over a folder description, appending to one
 * string that is shared by the whole descent. Names go in as they are given, with no escaping, so
 * callers must supply them already escaped.
 */
#include "support/json_expect.hpp"

#include <cstddef>

namespace e2e {

namespace {

void appendFolder(const JsonFolder& folder, std::size_t level, std::string& out) {
    // The closing brace sits at `outer`, the members at `inner`. At level 0 that is 0 and 4
    // spaces, with file objects at 8 and their names at 12.
    const std::string outer(4 * level, ' ');
    const std::string inner(4 * (level + 1), ' ');
    out += "{\n" + inner + "\"Name\": \"" + folder.name + "\",\n" + inner + "\"Files\": ";
    if (folder.files.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            out += inner + "    {\n" + inner + "        \"Name\": \"" + folder.files[i] + "\"\n" +
                   inner + "    }" + (i + 1 < folder.files.size() ? ",\n" : "\n");
        }
        out += inner + "]";
    }
    out += ",\n" + inner + "\"Folders\": ";
    if (folder.folders.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        for (std::size_t i = 0; i < folder.folders.size(); ++i) {
            out += inner + "    \"" + folder.folders[i].name + "\": ";
            // A child's key is indented by inner plus 4, which is 4 * (level + 2), so its closing
            // brace lines up with the key only if it is written at level + 2.
            appendFolder(folder.folders[i], level + 2, out);
            out += i + 1 < folder.folders.size() ? ",\n" : "\n";
        }
        out += inner + "}";
    }
    out += "\n" + outer + "}";
}

}  // namespace

std::string jsonDocument(const JsonFolder& root) {
    std::string out;
    appendFolder(root, 0, out);
    return out;
}

}  // namespace e2e
