#include "out/json_writer.hpp"

#include <array>

#include "base/utf8.hpp"

namespace {

constexpr std::string_view kReplacement = "\\ufffd";

// True for the bytes that can be copied as they are without a further look: printable ASCII
// and DEL, minus the ones that must be escaped. Everything else is handled byte by byte.
constexpr std::array<bool, 256> makePlainTable() {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7F; ++c) plain[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
    return plain;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
}

void appendIndent(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(4 * depth, ' ');
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    out += '"';
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (kPlain[c]) {
            ++i;
            continue;
        }
        if (c < 0x80) {
            out.append(bytes.data() + runStart, i - runStart);
            appendEscape(out, c);
            runStart = ++i;
            continue;
        }
        const std::size_t len = utf8SequenceLength(bytes.substr(i));
        std::string_view escape;
        std::size_t width = 1;  // bytes the escape stands for
        if (len == 0) {
            escape = kReplacement;
        } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
                   (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
            // U+2028 and U+2029 end lines in some script parsers, so they never go out raw.
            escape = s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            width = 3;
        } else {
            i += len;  // well-formed: stays part of the run copied in bulk
            continue;
        }
        out.append(bytes.data() + runStart, i - runStart);
        out += escape;
        i += width;
        runStart = i;
    }
    out.append(bytes.data() + runStart, n - runStart);
    out += '"';
}

JsonWriter::JsonWriter(std::string& out) : out_(out) {}

void JsonWriter::newLine() { appendIndent(out_, depth_); }

// Puts down what must separate the coming item from what precedes it: the line break after an
// opening bracket, or a comma and line break after a finished sibling.
void JsonWriter::beforeItem() {
    if (pending_) {
        pending_ = false;
        ++depth_;
        newLine();
    } else if (commaDue_) {
        out_ += ',';
        newLine();
    }
}

void JsonWriter::open(char bracket) {
    beforeItem();
    out_ += bracket;
    pending_ = true;
    commaDue_ = false;
}

void JsonWriter::close(char bracket) {
    if (pending_) {
        pending_ = false;  // empty container: the brackets stay together
    } else {
        if (depth_ > 0) --depth_;
        newLine();
    }
    out_ += bracket;
    commaDue_ = true;
}

void JsonWriter::beginObject() { open('{'); }
void JsonWriter::endObject() { close('}'); }
void JsonWriter::beginArray() { open('['); }
void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
    beforeItem();
    appendJsonString(out_, name);
    out_ += ": ";
    commaDue_ = false;  // the member's value follows the colon directly
}

void JsonWriter::string(std::string_view value) {
    beforeItem();
    appendJsonString(out_, value);
    commaDue_ = true;
}
