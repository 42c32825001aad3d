#include "support/json_expect.hpp"

#include <cstdint>
#include <cstdio>

namespace {

void appendIndent(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(4 * depth, ' ');
}

// The length of the well-formed UTF-8 sequence at raw[i], or 0.
std::size_t sequenceLength(std::string_view raw, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
    const auto follows = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i + k < raw.size() && byte(i + k) >= lo && byte(i + k) <= hi;
    };
    const unsigned b = byte(i);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return follows(1) ? 2 : 0;
    if (b == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return follows(1) && follows(2) ? 3 : 0;
    if (b == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
    if (b == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
    if (b == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
    return 0;
}

void appendEscape(std::string& out, unsigned code) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", code);
    out += text;
}

void appendFolder(const e2e::JsonFolder& folder, std::string& out) {
    out += "{\"Name\":\"" + folder.name + "\",\"Files\":[";
    for (std::size_t i = 0; i < folder.files.size(); ++i) {
        out += (i == 0 ? "{\"Name\":\"" : ",{\"Name\":\"") + folder.files[i] + "\"}";
    }
    out += "],\"Folders\":{";
    for (std::size_t i = 0; i < folder.folders.size(); ++i) {
        out += (i == 0 ? "\"" : ",\"") + folder.folders[i].name + "\":";
        appendFolder(folder.folders[i], out);
    }
    out += "}}";
}

}  // namespace

void JsonLayout::add(std::string_view compact, std::string& out) {
    out.reserve(out.size() + compact.size() + compact.size() / 2);
    std::size_t runStart = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            continue;
        }
        out.append(compact.data() + runStart, i - runStart);
        runStart = i + 1;
        if (c == '}' || c == ']') {
            if (pending_) {
                pending_ = false;
            } else {
                if (depth_ > 0) --depth_;
                appendIndent(out, depth_);
            }
            out += c;
            continue;
        }
        if (pending_) {
            pending_ = false;
            appendIndent(out, ++depth_);
        }
        out += c;
        switch (c) {
            case '{':
            case '[': pending_ = true; break;
            case ',': appendIndent(out, depth_); break;
            case ':': out += ' '; break;
            case '"': inString_ = true; break;
            default: break;
        }
    }
    out.append(compact.data() + runStart, compact.size() - runStart);
}

std::string indentJson(std::string_view compact) {
    std::string out;
    JsonLayout().add(compact, out);
    return out;
}

namespace e2e {

std::string jsonQuoted(std::string_view raw) {
    std::string out = "\"";
    for (std::size_t i = 0; i < raw.size();) {
        const auto b = static_cast<unsigned char>(raw[i]);
        const std::size_t length = sequenceLength(raw, i);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<':
            case '>':
            case '&': appendEscape(out, b); break;
            default:
                if (b < 0x20) {
                    appendEscape(out, b);
                } else if (length == 0) {
                    out += "\\ufffd";
                    ++i;
                    continue;
                } else if (raw.substr(i, length) == "\xE2\x80\xA8" ||
                           raw.substr(i, length) == "\xE2\x80\xA9") {
                    appendEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
                } else {
                    out.append(raw.substr(i, length));
                }
        }
        i += length;
    }
    return out + "\"";
}

std::string jsonDocument(const JsonFolder& root) {
    std::string compact;
    appendFolder(root, compact);
    return indentJson(compact);
}

}  // namespace e2e
