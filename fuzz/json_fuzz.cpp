// Fuzzes the JSON string escaper, the layout pass and the streaming writer.
//
// Each input is used three ways:
//  1. as the bytes of one string: the escaped form must be well-formed UTF-8,
//     a valid JSON string under a strict decoder, decode to the input with
//     every byte that starts no well-formed sequence replaced by U+FFFD, and
//     use exactly the escapes the escaping table gives;
//  2. as arbitrary text for the layout pass, compared with a model of the
//     layout rules (any bytes are accepted there);
//  3. as a stream of writer events. The events build a well-nested document
//     three ways at once: compact text, the streaming writer's output
//     (drained at fuzzer-chosen points) and an expected value. The writer's
//     bytes must equal the layout of the compact text, and both texts must
//     parse strictly to the expected value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "out/json_writer.hpp"
#include "support/json_expect.hpp"

namespace {

// `bytes` with every byte at which no well-formed sequence starts replaced by
// U+FFFD, scanning on at the next byte.
std::string replaceMalformed(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        char32_t cp;
        std::size_t len = utf8Sequence(bytes, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            len = 1;
        } else {
            out.append(bytes.substr(0, len));
        }
        bytes.remove_prefix(len);
    }
    return out;
}

// The escaped form the escaping table gives, written out independently.
std::string modelEscape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    while (!bytes.empty()) {
        const unsigned char c = static_cast<unsigned char>(bytes[0]);
        char32_t cp;
        std::size_t len = utf8Sequence(bytes, cp);
        if (len == 0) {
            out += "\\ufffd";
            len = 1;
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (cp == 0x2028) {
            out += "\\u2028";
        } else if (cp == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(bytes.substr(0, len));
        }
        bytes.remove_prefix(len);
    }
    return out + "\"";
}

// ---- Strict JSON reader ----------------------------------------------------

// The document holds only objects, arrays and strings.
struct Value {
    enum class Kind { string, array, object } kind = Kind::string;
    std::string text;               // string value
    std::vector<std::string> keys;  // object member names, in order
    std::vector<Value> items;       // array elements or object member values

    friend bool operator==(const Value&, const Value&) = default;
};

class StrictReader {
public:
    explicit StrictReader(std::string_view text) : s_(text) {}

    // Parses exactly one value with optional surrounding whitespace.
    bool document(Value& v) {
        skipSpace();
        if (!value(v, 0)) return false;
        skipSpace();
        return pos_ == s_.size();
    }

    // Parses exactly one string token and nothing else.
    bool stringOnly(std::string& out) { return string(out) && pos_ == s_.size(); }

private:
    static constexpr int kMaxDepth = 1000;

    bool more() const { return pos_ < s_.size(); }
    char peek() const { return s_[pos_]; }

    void skipSpace() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++pos_;
    }

    bool value(Value& v, int depth) {
        if (!more() || depth > kMaxDepth) return false;
        switch (peek()) {
            case '"': v.kind = Value::Kind::string; return string(v.text);
            case '[': return array(v, depth);
            case '{': return object(v, depth);
            default: return false;
        }
    }

    bool array(Value& v, int depth) {
        v.kind = Value::Kind::array;
        ++pos_;
        skipSpace();
        if (more() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            v.items.emplace_back();
            skipSpace();
            if (!value(v.items.back(), depth + 1)) return false;
            skipSpace();
            if (!more()) return false;
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return false;
            ++pos_;
        }
    }

    bool object(Value& v, int depth) {
        v.kind = Value::Kind::object;
        ++pos_;
        skipSpace();
        if (more() && peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipSpace();
            v.keys.emplace_back();
            if (!more() || peek() != '"' || !string(v.keys.back())) return false;
            skipSpace();
            if (!more() || peek() != ':') return false;
            ++pos_;
            skipSpace();
            v.items.emplace_back();
            if (!value(v.items.back(), depth + 1)) return false;
            skipSpace();
            if (!more()) return false;
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return false;
            ++pos_;
        }
    }

    bool hex4(std::uint32_t& v) {
        if (s_.size() - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    }

    // A JSON string token, decoded to UTF-8. Raw control characters,
    // malformed UTF-8, unknown escapes and unpaired surrogates are refused.
    bool string(std::string& out) {
        if (!more() || peek() != '"') return false;
        ++pos_;
        out.clear();
        for (;;) {
            if (!more()) return false;
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                char32_t cp;
                const std::size_t len = utf8Sequence(s_.substr(pos_), cp);
                if (len == 0) return false;
                out.append(s_.substr(pos_, len));
                pos_ += len;
                continue;
            }
            ++pos_;
            if (!more()) return false;
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t u;
                    if (!hex4(u)) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        std::uint32_t low;
                        if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                            return false;
                        pos_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, u);
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// ---- Layout model ------------------------------------------------------------

void lineBreak(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(4 * depth, ' ');
}

// The layout pass as its rules state it, over arbitrary bytes: a quote
// outside a string opens one, and inside a string a backslash protects the
// next byte.
std::string modelIndent(std::string_view in) {
    std::string out;
    std::size_t depth = 0;
    bool pending = false, inString = false, escaped = false;
    for (const char c : in) {
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '}' || c == ']') {
            if (pending) {
                pending = false;
            } else {
                if (depth > 0) --depth;
                lineBreak(out, depth);
            }
            out += c;
            continue;
        }
        if (pending) {
            pending = false;
            lineBreak(out, ++depth);
        }
        out += c;
        if (c == '{' || c == '[')
            pending = true;
        else if (c == ',')
            lineBreak(out, depth);
        else if (c == ':')
            out += ' ';
        else if (c == '"')
            inString = true;
    }
    return out;
}

// ---- Checks ------------------------------------------------------------------

void checkString(std::string_view input) {
    const std::string prefix = "{\"k\":";
    std::string out = prefix;
    appendJsonString(out, input);
    if (out.compare(0, prefix.size(), prefix) != 0) fail("appendJsonString appends", input, out);
    const std::string_view escaped = std::string_view(out).substr(prefix.size());

    if (!isWellFormedUtf8(escaped)) fail("escaped string is well-formed UTF-8", input, escaped);
    std::string decoded;
    if (!StrictReader(escaped).stringOnly(decoded))
        fail("escaped string is one valid JSON string", input, escaped);
    const std::string want = replaceMalformed(input);
    if (decoded != want)
        fail("escaped string decodes to the input, malformed bytes replaced", input, decoded, want);
    const std::string exact = modelEscape(input);
    if (escaped != exact)
        fail("escaped string uses exactly the table's escapes", input, escaped, exact);
}

void checkIndentAnyBytes(std::string_view input) {
    const std::string got = indentJson(input);
    const std::string want = modelIndent(input);
    if (got != want) fail("layout of arbitrary bytes follows the layout rules", input, got, want);
}

// Reads the fuzz input as a byte source; exhausted input reads as zero.
class ByteSource {
public:
    explicit ByteSource(std::string_view s) : s_(s) {}
    bool empty() const { return pos_ >= s_.size(); }
    unsigned char next() { return empty() ? 0 : static_cast<unsigned char>(s_[pos_++]); }
    std::string_view take(std::size_t n) {
        n = std::min(n, s_.size() - pos_);
        const std::string_view r = s_.substr(pos_, n);
        pos_ += n;
        return r;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Drives the streaming writer, the compact text and the expected value with
// the same events.
class DocumentBuilder {
public:
    DocumentBuilder() : writer_(buffer_) {}

    // Drains the writer's buffer as a caller streaming to a file would.
    void drain() {
        streamed_ += buffer_;
        buffer_.clear();
    }

    void beginObject() {
        open(Value::Kind::object, '{');
        writer_.beginObject();
    }
    void beginArray() {
        open(Value::Kind::array, '[');
        writer_.beginArray();
    }

    void end() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.value.kind == Value::Kind::object) {
            compact_ += '}';
            writer_.endObject();
        } else {
            compact_ += ']';
            writer_.endArray();
        }
        place(std::move(f.value));
    }

    void key(std::string_view name) {
        separate();
        appendJsonString(compact_, name);
        compact_ += ':';
        stack_.back().value.keys.push_back(replaceMalformed(name));
        stack_.back().awaitingValue = true;
        writer_.key(name);
    }

    void string(std::string_view text) {
        if (!stack_.empty() && !stack_.back().awaitingValue) separate();
        appendJsonString(compact_, text);
        Value v;
        v.text = replaceMalformed(text);
        writer_.string(text);
        place(std::move(v));
    }

    bool done() const { return finished_; }
    std::size_t depth() const { return stack_.size(); }
    bool inObject() const {
        return !stack_.empty() && stack_.back().value.kind == Value::Kind::object;
    }
    bool awaitingValue() const { return !stack_.empty() && stack_.back().awaitingValue; }

    const std::string& compact() const { return compact_; }
    const std::string& streamed() const { return streamed_; }
    const Value& root() const { return root_; }

private:
    struct Frame {
        Value value;
        bool awaitingValue = false;  // an object member's name has been written
        bool empty = true;
    };

    // Writes the comma before an array element or an object member.
    void separate() {
        Frame& f = stack_.back();
        if (!f.empty) compact_ += ',';
        f.empty = false;
    }

    void open(Value::Kind kind, char bracket) {
        if (!stack_.empty() && !stack_.back().awaitingValue) separate();
        compact_ += bracket;
        Frame f;
        f.value.kind = kind;
        stack_.push_back(std::move(f));
    }

    void place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            finished_ = true;
            return;
        }
        stack_.back().value.items.push_back(std::move(v));
        stack_.back().awaitingValue = false;
    }

    std::string buffer_;
    JsonWriter writer_;
    std::string streamed_;
    std::string compact_;
    std::vector<Frame> stack_;
    Value root_;
    bool finished_ = false;
};

void checkDocument(std::string_view input) {
    constexpr std::size_t kMaxDepth = 40;
    ByteSource src(input);
    DocumentBuilder doc;
    auto text = [&] { return src.take(src.next() % 24); };

    switch (src.next() % 4) {
        case 0: doc.string(text()); break;
        case 1: doc.beginArray(); break;
        default: doc.beginObject(); break;
    }
    while (!doc.done()) {
        const unsigned char op = src.next();
        if (op & 0x80) doc.drain();
        if (src.empty()) {
            // Out of input: complete the document.
            if (doc.awaitingValue())
                doc.string("");
            else
                doc.end();
            continue;
        }
        const unsigned choice = op & 0x7F;
        if (doc.inObject() && !doc.awaitingValue()) {
            if (choice % 4 == 0)
                doc.end();
            else
                doc.key(text());
            continue;
        }
        switch (choice % 5) {
            case 0:
                if (!doc.awaitingValue()) {
                    doc.end();
                    break;
                }
                [[fallthrough]];
            case 1:
            case 2: doc.string(text()); break;
            case 3:
                if (doc.depth() < kMaxDepth)
                    doc.beginObject();
                else
                    doc.string(text());
                break;
            default:
                if (doc.depth() < kMaxDepth)
                    doc.beginArray();
                else
                    doc.string(text());
                break;
        }
    }
    doc.drain();

    const std::string& compact = doc.compact();
    const std::string indented = indentJson(compact);
    if (doc.streamed() != indented)
        fail("streaming writer output equals the layout of the compact text", input, doc.streamed(),
             indented);
    const std::string modelled = modelIndent(compact);
    if (indented != modelled)
        fail("layout of a document follows the layout rules", input, indented, modelled);
    if (!indented.empty() && indented.back() == '\n')
        fail("no line feed at the end", input, indented);
    if (indented.find('\r') != std::string::npos)
        fail("no carriage return in the layout", input, indented);

    Value fromCompact, fromIndented;
    if (!StrictReader(compact).document(fromCompact))
        fail("compact text is valid JSON", input, compact);
    if (!StrictReader(indented).document(fromIndented))
        fail("indented text is valid JSON", input, indented);
    if (!isWellFormedUtf8(indented)) fail("indented text is well-formed UTF-8", input, indented);
    if (!(fromCompact == doc.root())) fail("compact text holds the written events", input, compact);
    if (!(fromIndented == fromCompact))
        fail("indented text parses to the same value as the compact text", input, indented,
             compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkString(input);
    checkIndentAnyBytes(input);
    checkDocument(input);
    return 0;
}
