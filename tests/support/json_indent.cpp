/*
 * Lays out compact JSON in one pass over the bytes, without parsing it. An opening bracket's line
 * break is held back in `pending` until the next byte shows whether the container is empty. For
 * example, {"a":[]} becomes a brace, an indented "a": [] and a brace on its own line.
 */
#include "json_indent.hpp"

namespace {

void appendIndent(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(4 * depth, ' ');
}

}  // namespace

std::string indentJson(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() + compact.size() / 2);
    std::size_t depth = 0;
    bool pending = false;
    bool inString = false;
    bool escaped = false;
    std::size_t runStart = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (inString) {
            // The byte after a backslash is skipped, so an escaped quote does not end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        // Copies the string body and closing quote passed over since the last byte handled here;
        // otherwise the run is empty.
        out.append(compact.data() + runStart, i - runStart);
        runStart = i + 1;
        if (c == '}' || c == ']') {
            // Still pending means nothing came after the opening bracket: the pair stays together
            // and depth was never raised.
            if (pending) {
                pending = false;
            } else {
                if (depth > 0) --depth;
                appendIndent(out, depth);
            }
            out += c;
            continue;
        }
        if (pending) {
            pending = false;
            appendIndent(out, ++depth);
        }
        out += c;
        switch (c) {
            case '{':
            case '[': pending = true; break;
            case ',': appendIndent(out, depth); break;
            case ':': out += ' '; break;
            case '"': inString = true; break;
            default: break;
        }
    }
    // Non-empty only when the input ends inside or right after a string.
    out.append(compact.data() + runStart, compact.size() - runStart);
    return out;
}
