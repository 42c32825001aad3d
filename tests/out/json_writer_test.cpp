#include "out/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_expect.hpp"

namespace {

// Failure messages show bytes in hex because many inputs are control bytes or ill-formed UTF-8.
// The loop variable is unsigned char, so 0xFF prints as "FF " and not as a sign-extended int; two
// digits, a space and the terminator exactly fill the four-byte buffer.
std::string hexOf(std::string_view bytes) {
    std::string s;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        s += buf;
    }
    return s.empty() ? "(empty)" : s;
}

std::string jsonOf(std::string_view bytes) {
    std::string out;
    appendJsonString(out, bytes);
    return out;
}

// Both members are std::string rather than C strings, so that an input can hold a NUL byte when
// built with an explicit length.
struct EscapeCase {
    std::string input;
    std::string expected;  // without the enclosing quotes
};

// Adds the enclosing quotes to each expected text, so the tables stay short while the quotes are
// still checked: an empty input must give "".
void expectEscapes(const std::vector<EscapeCase>& cases) {
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(jsonOf(input), '"' + expected + '"') << "input bytes: " << hexOf(input);
    }
}

// Lines given as (leading spaces, text), joined with line feeds and none after the last.
std::string linesOf(const std::vector<std::pair<int, std::string>>& lines) {
    std::string doc;
    for (const auto& [spaces, text] : lines) {
        // An empty buffer is taken to mean that no line has been written yet, so the first line
        // given must not be both unindented and empty.
        if (!doc.empty()) doc += '\n';
        doc.append(spaces, ' ');
        doc += text;
    }
    return doc;
}

// The layout rule for empty containers: [] and {} stay on the key's line, with no break or indent
// inside.
const std::string kEmptyRootDoc = linesOf({
    {0, R"({)"},
    {4, R"("Name": ".",)"},
    {4, R"("Files": [],)"},
    {4, R"("Folders": {})"},
    {0, R"(})"},
});

// Each nesting level adds four spaces, so the file name inside "sub" sits at 20: root object,
// Folders, sub, Files and the file's own object make five levels. The ampersand appears escaped
// because this is the final text, not the input.
const std::string kSmallTreeDoc = linesOf({
    {0, R"({)"},
    {4, R"("Name": ".",)"},
    {4, R"("Files": [)"},
    {8, R"({)"},
    {12, R"("Name": "a\u0026b")"},
    {8, R"(},)"},
    {8, R"({)"},
    {12, R"("Name": "b.txt")"},
    {8, R"(})"},
    {4, R"(],)"},
    {4, R"("Folders": {)"},
    {8, R"("sub": {)"},
    {12, R"("Name": "sub",)"},
    {12, R"("Files": [)"},
    {16, R"({)"},
    {20, R"("Name": "c.txt")"},
    {16, R"(})"},
    {12, R"(],)"},
    {12, R"("Folders": {})"},
    {8, R"(})"},
    {4, R"(})"},
    {0, R"(})"},
});

// The same document as kSmallTreeDoc without whitespace. The names are already escaped here, since
// indentJson only lays text out.
const std::string kSmallTreeCompact =
    R"({"Name":".","Files":[{"Name":"a\u0026b"},{"Name":"b.txt"}],)"
    R"("Folders":{"sub":{"Name":"sub","Files":[{"Name":"c.txt"}],"Folders":{}}}})";

// A document as a list of writer events, so the same document can be fed to JsonWriter and
// rendered compactly for indentJson.
struct Event {
    // The text member carries meaning for Key and String alone; the other kinds leave it empty.
    enum Kind { BeginObject, EndObject, BeginArray, EndArray, Key, String } kind;
    std::string text;
};
using Events = std::vector<Event>;

void play(const Events& events, JsonWriter& w, const std::function<void()>& afterEach = {}) {
    for (const auto& e : events) {
        switch (e.kind) {
            case Event::BeginObject: w.beginObject(); break;
            case Event::EndObject: w.endObject(); break;
            case Event::BeginArray: w.beginArray(); break;
            case Event::EndArray: w.endArray(); break;
            case Event::Key: w.key(e.text); break;
            case Event::String: w.string(e.text); break;
        }
        // A default-constructed std::function tests false; calling it would throw
        // std::bad_function_call.
        if (afterEach) afterEach();
    }
}

// Tracks only whether a value has just ended, which is enough to place commas without a nesting
// stack. For key a, {}, key b, [] it writes "a":{} and then, with a comma due, puts one before
// "b"; a closing bracket suppresses the comma.
std::string compactOf(const Events& events) {
    std::string out;
    bool commaDue = false;
    for (const auto& e : events) {
        const bool closing = e.kind == Event::EndObject || e.kind == Event::EndArray;
        if (commaDue && !closing) out += ',';
        switch (e.kind) {
            case Event::BeginObject: out += '{'; break;
            case Event::EndObject: out += '}'; break;
            case Event::BeginArray: out += '['; break;
            case Event::EndArray: out += ']'; break;
            case Event::Key:
                appendJsonString(out, e.text);
                out += ':';
                break;
            case Event::String: appendJsonString(out, e.text); break;
        }
        // An opening bracket or a key leaves no comma due, so the first element and the value
        // after a colon follow directly.
        commaDue = closing || e.kind == Event::String;
    }
    return out;
}

std::string written(const Events& events) {
    std::string out;
    JsonWriter w(out);
    play(events, w);
    return out;
}

// These must be defined above kSmallTreeEvents: objects in one source file are initialised in
// order of definition, and folderEvents copies these while building it.
const Event kBO{Event::BeginObject, ""};
const Event kEO{Event::EndObject, ""};
const Event kBA{Event::BeginArray, ""};
const Event kEA{Event::EndArray, ""};
Event key(std::string s) { return {Event::Key, std::move(s)}; }
Event str(std::string s) { return {Event::String, std::move(s)}; }

// Builds one folder's complete event list, so a nested folder is made by passing in the result of
// an earlier call. A folder with nothing in it takes 10 events; each file adds 4, and each
// subfolder adds one key plus its own list. The key of a subfolder is given apart from its "Name"
// value.
Events folderEvents(const std::string& name, const std::vector<std::string>& files,
                    const std::vector<std::pair<std::string, Events>>& folders) {
    Events ev{kBO, key("Name"), str(name), key("Files"), kBA};
    for (const auto& f : files) ev.insert(ev.end(), {kBO, key("Name"), str(f), kEO});
    ev.insert(ev.end(), {kEA, key("Folders"), kBO});
    for (const auto& [k, sub] : folders) {
        ev.push_back(key(k));
        ev.insert(ev.end(), sub.begin(), sub.end());
    }
    ev.insert(ev.end(), {kEO, kEO});  // closes Folders, then the folder itself
    return ev;
}

const Events kSmallTreeEvents =
    folderEvents(".", {"a&b", "b.txt"}, {{"sub", folderEvents("sub", {"c.txt"}, {})}});

// --- String escaping -------------------------------------------------------------------------

TEST(JsonString, EscapesAsciiSpecials) {
    // NUL inputs are built with an explicit length, because a plain "\0" literal would convert to
    // an empty string. 0x7F, the slash and the single quote are listed to pin that they stay as
    // they are.
    expectEscapes({
        {"", ""},
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"\n", R"(\n)"},
        {"\r", R"(\r)"},
        {"\t", R"(\t)"},
        {"\x08", R"(\u0008)"},
        {"\x0C", R"(\u000c)"},
        {"\x1B", R"(\u001b)"},
        {std::string(1, '\0'), R"(\u0000)"},
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
        {"/", "/"},
        {"'", "'"},
        {"\x7F", "\x7F"},
        {"it's a/b \"q\" C:\\dir\\", R"(it's a/b \"q\" C:\\dir\\)"},
        {"x\ny\tz\x01", R"(x\ny\tz\u0001)"},
        {std::string("a\0b", 3), R"(a\u0000b)"},
    });
}

TEST(JsonString, EveryControlByteUsesItsEscape) {
    for (int c = 0; c < 0x20; ++c) {
        std::string expected;
        switch (c) {
            case '\n': expected = R"(\n)"; break;
            case '\r': expected = R"(\r)"; break;
            case '\t': expected = R"(\t)"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                expected = buf;
            }
        }
        // The count-and-character constructor makes a one-byte string even for c = 0.
        const std::string input(1, static_cast<char>(c));
        EXPECT_EQ(jsonOf(input), '"' + expected + '"') << "input bytes: " << hexOf(input);
    }
}

TEST(JsonString, OtherPrintableAsciiIsUnchanged) {
    std::string input;
    // Gathers the 91 remaining bytes from 0x20 to 0x7F into a single input, so one comparison
    // covers them together.
    for (int c = 0x20; c <= 0x7F; ++c) {
        if (c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') input += char(c);
    }
    EXPECT_EQ(jsonOf(input), '"' + input + '"');
}

TEST(JsonString, AppendsToExistingContent) {
    std::string out = "prefix:";
    appendJsonString(out, "a&");
    EXPECT_EQ(out, R"(prefix:"a\u0026")");
}

// The samples sit at the edges of the valid ranges: U+0080 and U+07FF for two bytes, U+D7FF and
// U+E000 on either side of the surrogates, U+10FFFF at the top. E2 80 A7 and E2 80 AA are the
// direct neighbours of the two separators that do get escaped.
TEST(JsonString, WellFormedUtf8PassesUnchanged) {
    for (const std::string s : {
             "\xC2\x80",
             "\xC3\xA9",
             "\xDF\xBF",  // two bytes
             "\xE0\xA0\x80",
             "\xE2\x82\xAC",
             "\xED\x9F\xBF",
             "\xEE\x80\x80",  // three bytes
             "\xEF\xBF\xBD",
             "\xEF\xBF\xBF",
             "\xE2\x80\xA7",
             "\xE2\x80\xAA",
             "\xF0\x90\x80\x80",
             "\xF0\x9F\x98\x80",
             "\xF3\xBF\xBF\xBF",  // four bytes
             "\xF4\x8F\xBF\xBF",
             "caf\xC3\xA9.txt",
             "\xE2\x94\x82 x \xF0\x9F\x8C\xB2",
         }) {
        EXPECT_EQ(jsonOf(s), '"' + s + '"') << "input bytes: " << hexOf(s);
    }
}

TEST(JsonString, LineAndParagraphSeparatorsAreEscaped) {
    // The literals are split after \xA8 and \xA9 because b and c are hex digits and would
    // otherwise be read as part of the escape.
    expectEscapes({
        {"\xE2\x80\xA8", R"(\u2028)"},
        {"\xE2\x80\xA9", R"(\u2029)"},
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9"
         "c",
         R"(a\u2028b\u2029c)"},
        // Cut off, they are merely malformed.
        {"\xE2\x80", R"(\ufffd\ufffd)"},
    });
}

// Replacement goes byte by byte, not once per broken sequence. ED A0 80 gives three: ED cannot be
// followed by A0, and then A0 and 80 are each a continuation byte with no lead.
TEST(JsonString, EachByteStartingNoWellFormedSequenceIsReplaced) {
    const std::string r = R"(\ufffd)";
    expectEscapes({
        {"\xFF", r},
        {"\xE9", r},  // Latin-1 e acute
        {"caf\xE9", "caf" + r},
        {"\x80", r},  // lone continuation bytes
        {"\xBF", r},
        {"\x80\xBF", r + r},
        {"\xE2\x82", r + r},  // cut off after two of three
        {"\xE2\x82"
         "x",
         r + r + "x"},
        {"\xF0\x9F\x98", r + r + r},  // cut off after three of four
        {"\xF0\x9F\x98"
         "A",
         r + r + r + "A"},
        {"\xC3", r},
        {"\xED\xA0\x80", r + r + r},  // encoded surrogates
        {"\xED\xBF\xBF", r + r + r},
        {"\xC0\x80", r + r},  // overlong forms
        {"\xC1\xBF", r + r},
        {"\xE0\x80\x80", r + r + r},
        {"\xE0\x9F\xBF", r + r + r},
        {"\xF0\x80\x80\x80", r + r + r + r},
        {"\xF0\x8F\xBF\xBF", r + r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80\x80\x80", r + r + r + r},
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
        // Scanning resumes at the next byte, so a good sequence right after is kept.
        {"\xE2\xC3\xA9", r + "\xC3\xA9"},
        {"\xC3\xC3\xA9", r + "\xC3\xA9"},
        {"\xE2\x80\xE2\x80\xA8", r + r + R"(\u2028)"},
        {"\xF0\x9F\xE2\x82\xAC", r + r + "\xE2\x82\xAC"},
        {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
        {"\xC3\"", r + R"(\")"},
    });
}

// Cross-checks the byte-range rules against well-formedness stated the other way round: decode,
// then refuse overlong forms, surrogates and values above U+10FFFF.
std::string referenceEscape(std::string_view in) {
    // Read as unsigned, so that the comparisons and shifts below see 0x80 to 0xFF and not negative
    // values.
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::string out = "\"";
    for (std::size_t i = 0; i < in.size();) {
        const unsigned c = s[i];
        if (c < 0x80) {  // the sweep below holds no ASCII that needs escaping
            out += char(c);
            ++i;
            continue;
        }
        // A length of 0 marks a continuation byte (0x80 to 0xBF), which cannot start a sequence.
        // Bytes from 0xF8 up get 4 here and are refused by the test on c below.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
        // C3 A9 starts as 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        unsigned cp = c & (0x7F >> len);
        // The length test must come before the loop, which reads up to s[i + len - 1]; a cut-off
        // sequence clears ok and is never read past its end.
        bool ok = len != 0 && c < 0xF8 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Smallest value each length may encode, indexed by length; anything lower is an overlong
        // form. C0 80 decodes to 0, below 0x80, and E0 9F BF to 0x7FF, below 0x800, so both are
        // refused.
        static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!ok) {
            out += "\\ufffd";
            // Advances one byte whatever length the lead announced, so C3 C3 A9 yields one
            // replacement and then keeps the valid C3 A9.
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
            i += len;
        } else {
            out.append(in.substr(i, len));
            i += len;
        }
    }
    return out + '"';
}

TEST(JsonString, AgreesWithDecodingReferenceNearEveryBoundary) {
    // These second bytes include the limits that depend on the lead: 0xA0 after E0, 0x9F after ED,
    // 0x90 after F0 and 0x8F after F4. A8 and A9 let the sweep reach the line and paragraph
    // separators, C3 begins a new sequence midway, and 'A' is plain ASCII.
    const std::vector<unsigned char> tails = {'A',  0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                              0xA8, 0xA9, 0xBF, 0xC0, 0xC3, 0xFF};
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned char b1 : tails) {
            for (unsigned char b2 : tails) {
                for (unsigned char b3 : tails) {
                    const std::string in = {char(lead), char(b1), char(b2), char(b3)};
                    // Testing each prefix of the four bytes also covers sequences cut off by the
                    // end of the input. The view's explicit length sets that end, though more
                    // bytes follow in memory.
                    for (std::size_t n = 1; n <= in.size(); ++n) {
                        const std::string_view part(in.data(), n);
                        ASSERT_EQ(jsonOf(part), referenceEscape(part))
                            << "input bytes: " << hexOf(part);
                    }
                }
            }
        }
    }
}

// --- Layout ----------------------------------------------------------------------------------

TEST(IndentJson, LaysOutContainersAndLeavesStringsUntouched) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "{}"},
        {"[]", "[]"},
        {R"("a")", R"("a")"},
        {R"({"a":"b"})", "{\n    \"a\": \"b\"\n}"},
        {R"(["a","b"])", "[\n    \"a\",\n    \"b\"\n]"},
        {R"({"a":{},"b":[]})", "{\n    \"a\": {},\n    \"b\": []\n}"},
        {"[[],[[]],{}]", "[\n    [],\n    [\n        []\n    ],\n    {}\n]"},
        {R"({"a":{"b":["c"]}})",
         "{\n    \"a\": {\n        \"b\": [\n            \"c\"\n        ]\n    }\n}"},
        {R"([{},{}])", "[\n    {},\n    {}\n]"},
        // Brackets, commas, colons and escaped quotes inside strings.
        {R"({"{[,:]}":"a,b:c]"})", "{\n    \"{[,:]}\": \"a,b:c]\"\n}"},
        {R"(["q\"],[\"","x"])", "[\n    \"q\\\"],[\\\"\",\n    \"x\"\n]"},
        // An escaped backslash right before the closing quote ends the string there.
        {R"(["\\",","])", "[\n    \"\\\\\",\n    \",\"\n]"},
        {R"({"k\\":"v\\\"}"})", "{\n    \"k\\\\\": \"v\\\\\\\"}\"\n}"},
        // Other tokens are copied as they are.
        {"[1,true,null]", "[\n    1,\n    true,\n    null\n]"},
    };
    for (const auto& [compact, expected] : cases) {
        EXPECT_EQ(indentJson(compact), expected) << "compact input: " << compact;
    }
}

// With "[]]}" the depth is already zero when the last two brackets arrive, so the indent must stop
// at zero and not go negative.
TEST(IndentJson, SurplusClosingBracketsStayAtTheLeftMargin) {
    EXPECT_EQ(indentJson("[]]}"), "[]\n]\n}");
}

// Ties the compact and laid-out constants together, so the hand-written documents also serve as a
// check on indentJson before it is used as the reference for JsonWriter.
TEST(IndentJson, ReproducesTheFolderDocuments) {
    EXPECT_EQ(indentJson(R"({"Name":".","Files":[],"Folders":{}})"), kEmptyRootDoc);
    EXPECT_EQ(indentJson(kSmallTreeCompact), kSmallTreeDoc);
}

TEST(JsonWriter, WritesTheFolderDocuments) {
    EXPECT_EQ(written(folderEvents(".", {}, {})), kEmptyRootDoc);
    EXPECT_EQ(written(kSmallTreeEvents), kSmallTreeDoc);
}

// Emptying the buffer after every event means the writer can't look back at its last character to
// decide on a comma or line break; it has to carry that state itself. This is what lets a caller
// stream a document in pieces.
TEST(JsonWriter, BufferCanBeDrainedBetweenAnyTwoCalls) {
    std::string buffer;
    std::string sink;
    JsonWriter w(buffer);
    play(kSmallTreeEvents, w, [&] {
        sink += buffer;
        buffer.clear();
    });
    sink += buffer;
    EXPECT_EQ(sink, kSmallTreeDoc);
}

TEST(JsonWriter, MatchesIndentJsonOfTheCompactText) {
    // Covers a folder with subfolders but no files, a sibling that follows a deeper branch, and a
    // return from several levels at once.
    const Events deep =
        folderEvents("root", {"x"},
                     {{"a", folderEvents("a", {}, {{"b", folderEvents("b", {"1", "2"}, {})}})},
                      {"c", folderEvents("c", {}, {})}});
    // The awkward names put brackets, commas, quotes and a trailing backslash inside strings,
    // where a layout pass over text could mistake them for structure. The explicit length of 2
    // keeps the NUL byte in its string.
    const std::vector<std::pair<std::string, Events>> docs = {
        {"lone string", {str("s")}},
        {"empty array", {kBA, kEA}},
        {"arrays of empties", {kBA, kBA, kEA, kBA, kBA, kEA, kEA, kBO, kEO, str("z"), kEA}},
        {"awkward names",
         {kBO, key("{[,:]}\""), str("a,b:c]\\"), key("<&>"), kBA, str("\xE9\xE2\x80\xA8"),
          str(std::string("\0\n", 2)), kEA, key(""), str(""), kEO}},
        {"nested folders", deep},
    };
    for (const auto& [name, events] : docs) {
        EXPECT_EQ(written(events), indentJson(compactOf(events))) << "document: " << name;
    }
}

}  // namespace
