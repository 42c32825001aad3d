// Fuzzes the switch parser and the %q-style quoting.
//
// The input is split on NUL bytes into an argument vector (the first piece is
// argument 0). The parse is compared with a model written from the switch
// rules, and the quoting of the whole input is unquoted by an independent
// decoder that also checks that each escape is the one the quoting rules ask
// for.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/switches.hpp"
#include "fuzz_check.hpp"

namespace {

using Outcome = SwitchParse::Outcome;

// A few code points whose class does not depend on the Unicode version: these
// must be written unchanged by the quoting ...
bool surelyPrintable(char32_t cp) {
    // U+00AD is the soft hyphen, a format character, and U+03A2 is unassigned, so both are cut out
    // of the ranges around them.
    return (cp >= 0xA1 && cp <= 0x17F && cp != 0xAD) ||    // Latin-1 letters and signs, Latin-A
           (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) ||  // Greek capitals
           (cp >= 0x4E00 && cp <= 0x9FA5) ||               // CJK ideographs
           (cp >= 0x1F600 && cp <= 0x1F64F);               // emoticons
}

// ... and these must be escaped: controls, format characters, separators
// other than the blank, private use and noncharacters.
bool surelyNotPrintable(char32_t cp) {
    // Starts at 0x80 because the caller tests raw control bytes and DEL itself. A code point that
    // is in neither list is accepted both raw and escaped.
    return (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF ||
           (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFFFE || cp == 0xFFFF || cp == 0xE0001 ||
           cp >= 0xF0000;
}

// Yields 0 to 15, or -1 for a character that is no lower-case hex digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper-case digits are not what the quoting writes
}

// Needs pos <= s.size(), or the unsigned subtraction wraps and the length test passes wrongly.
// Eight digits just fill the 32 bits of v; "1f" gives 1 * 16 + 15 = 31. On a bad digit v keeps a
// partial value.
bool readHex(std::string_view s, std::size_t pos, std::size_t digits, std::uint32_t& v) {
    if (s.size() - pos < digits) return false;
    v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int d = hexDigit(s[pos + i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

// Unquotes `quoted` and checks, escape by escape, against the original
// `value`: the decoded bytes must reproduce it and every escape must be the
// required form for what it stands for.
void checkQuoting(std::string_view value) {
    const std::string quoted = quoteValue(value);
    if (!isWellFormedUtf8(quoted)) fail("quoteValue output is well-formed UTF-8", value, quoted);
    // The size is tested first: a lone quote would pass as both front and back, and size() - 2
    // below would wrap.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        fail("quoteValue output is enclosed in double quotes", value, quoted);

    // Going through string_view makes this a view into quoted; substr on the string itself would
    // give a temporary that dies with the statement.
    const std::string_view body = std::string_view(quoted).substr(1, quoted.size() - 2);
    std::string decoded;
    std::size_t i = 0;
    while (i < body.size()) {
        // While the pieces so far are right, the number of decoded bytes is also the offset in
        // value. A wrong piece may shift it, but then the comparison after the loop differs.
        const std::size_t at = decoded.size();  // where this piece starts in `value`
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '"') fail("no bare double quote inside the quotes", value, quoted);
        if (c < 0x20 || c == 0x7F) fail("no raw control byte in the quoting", value, quoted);
        if (c != '\\') {
            char32_t cp;
            const std::size_t len = utf8Sequence(body.substr(i), cp);
            // A length of 0 would leave i in place and the loop would never end.
            if (len == 0) fail("quoteValue output is well-formed UTF-8", value, quoted);
            if (cp >= 0x80 && surelyNotPrintable(cp))
                fail("non-printable character is escaped", value, quoted);
            decoded.append(body.substr(i, len));
            i += len;
            continue;
        }
        // The body lacks the closing quote, so a backslash at its end had in fact escaped that
        // quote, as in "a\" with the body a\.
        if (i + 1 >= body.size()) fail("escape is complete", value, quoted);
        const char e = body[i + 1];
        std::uint32_t v = 0;
        // The continue in each decoding case goes on with the while loop, past the rest of the
        // switch.
        switch (e) {
            case '"':
                decoded += '"';
                i += 2;
                continue;
            case '\\':
                decoded += '\\';
                i += 2;
                continue;
            case 'a':
                decoded += '\a';
                i += 2;
                continue;
            case 'b':
                decoded += '\b';
                i += 2;
                continue;
            case 'f':
                decoded += '\f';
                i += 2;
                continue;
            case 'n':
                decoded += '\n';
                i += 2;
                continue;
            case 'r':
                decoded += '\r';
                i += 2;
                continue;
            case 't':
                decoded += '\t';
                i += 2;
                continue;
            case 'v':
                decoded += '\v';
                i += 2;
                continue;
            case 'x': {
                // i + 1 is inside the body here, so i + 2 is at most its size, as readHex needs.
                if (!readHex(body, i + 2, 2, v))
                    fail("\\x has two lower-case hex digits", value, quoted);
                i += 4;
                decoded += static_cast<char>(v);
                // \x is for control bytes without a letter escape and bytes at
                // which no well-formed sequence starts; DEL takes the \u form.
                char32_t cp;
                // 0x07 to 0x0D are the seven controls with a letter of their own, so \x0a is
                // rejected while \x00 and \x1b pass.
                const bool controlByte = v < 0x20 && (v < 0x07 || v > 0x0D);
                // Looks at the original bytes, not the decoded ones: a stray 0xFF may be written
                // \xff, but the two bytes of a well-formed é may not become \xc3\xa9. The test of
                // at comes first because substr throws when it starts past the end.
                const bool malformed =
                    v >= 0x80 && at < value.size() && utf8Sequence(value.substr(at), cp) == 0;
                if (!controlByte && !malformed)
                    fail("\\x only where it is required", value, quoted);
                continue;
            }
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'u' ? 4 : 8;
                if (!readHex(body, i + 2, digits, v))
                    fail("\\u / \\U have 4 / 8 lower-case hex digits", value, quoted);
                i += 2 + digits;
                if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
                    fail("\\u / \\U name a Unicode scalar value", value, quoted);
                if ((e == 'u') != (v < 0x10000))
                    fail("\\u below U+10000, \\U above", value, quoted);
                if (v < 0x7F) fail("ASCII is never written as \\u", value, quoted);
                if (surelyPrintable(v)) fail("printable character is not escaped", value, quoted);
                appendUtf8(decoded, v);
                continue;
            }
            default: fail("only the known escapes occur", value, quoted);
        }
    }
    // Catches what the checks on single pieces cannot see, such as bytes that were dropped, added
    // at the end or swapped for others.
    if (decoded != value) fail("quoteValue unquotes to its input", value, decoded, value);
}

// The spelling must match exactly, so "tRUE", "yes" and the empty value of "-j=" are in neither
// list and become errors.
bool isOnText(std::string_view v) {
    return v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE";
}
bool isOffText(std::string_view v) {
    return v == "0" || v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE";
}

// Walks the arguments after argument 0 and stops at the first that is no switch. The first help
// switch or error ends the parse at once, so "-h -x" is help and "-x -h" an error. A later -j
// overrides an earlier one: "-j -j=false" leaves json off.
SwitchParse expectedParse(const std::vector<std::string>& args) {
    SwitchParse r;
    auto error = [](std::string text) {
        SwitchParse e;
        e.outcome = Outcome::error;
        e.error = std::move(text);
        return e;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty argument and a lone "-" are operands and end the switches. The size test also
        // makes a[1] below a real character.
        if (a.size() < 2 || a[0] != '-') break;
        if (a == "--") break;
        // One or two dashes mean the same, so "-j" and "--j" both leave "j". "---j" leaves "-j"
        // and "-=x" leaves "=x", which are bad syntax.
        const std::string rest = a.substr(a[1] == '-' ? 2 : 1);
        if (!rest.empty() && (rest[0] == '-' || rest[0] == '='))
            return error("bad flag syntax: " + a);
        // Only the first "=" splits: "-j=a=b" has the name "j" and the value "a=b". Without one,
        // eq is npos and the name is all of rest.
        const std::size_t eq = rest.find('=', 1);
        const std::string name = rest.substr(0, eq);
        // Tested before the value is looked at, so "-help=x" is help too.
        if (name == "h" || name == "help") {
            r.outcome = Outcome::help;
            return r;
        }
        if (name != "j") return error("flag provided but not defined: -" + name);
        // Must come before eq + 1 is used, since npos + 1 wraps to 0 and the whole of rest would
        // pass for the value.
        if (eq == std::string::npos) {
            r.json = true;
            continue;
        }
        const std::string value = rest.substr(eq + 1);
        if (isOnText(value)) {
            r.json = true;
        } else if (isOffText(value)) {
            r.json = false;
        } else {
            // The expected text is built with quoteValue itself, so an error in the quoting does
            // not show here; checkQuoting has to find it.
            return error("invalid boolean value " + quoteValue(value) + " for -j: parse error");
        }
    }
    return r;
}

const char* outcomeName(Outcome o) {
    switch (o) {
        case Outcome::run: return "run";
        case Outcome::help: return "help";
        case Outcome::error: return "error";
    }
    return "?";
}

// substr cuts at the end of s, so an s shorter than p compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void checkParse(std::string_view input) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = input.find('\0', start);
        // Empty pieces are kept, and empty input still gives one empty argument, so args[0] exists
        // for the usage check below. At the last piece the count is larger than what is left, and
        // substr takes the remainder.
        args.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, so args must not change from here on. No piece
    // contains a NUL, so c_str() loses nothing.
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    const SwitchParse got = parseSwitches(static_cast<int>(args.size()), argv.data());
    const SwitchParse want = expectedParse(args);

    if (got.outcome == Outcome::error) {
        if (got.error.empty()) fail("an error has a message", input);
        if (!startsWith(got.error, "flag provided but not defined: -") &&
            !startsWith(got.error, "invalid boolean value \"") &&
            !startsWith(got.error, "bad flag syntax: "))
            fail("the error is one of the three known forms", input, got.error);
    } else if (!got.error.empty()) {
        fail("only an error carries a message", input, got.error);
    }
    if (got.outcome != want.outcome)
        fail("outcome matches the switch rules", input, outcomeName(got.outcome),
             outcomeName(want.outcome));
    // json is compared for a run only: in "-j -h" the model has already set it when help ends the
    // parse.
    if (got.outcome == Outcome::run && got.json != want.json)
        fail("-j setting matches the switch rules", input, got.json ? "on" : "off",
             want.json ? "on" : "off");
    if (got.outcome == Outcome::error && got.error != want.error)
        fail("error text matches the switch rules", input, got.error, want.error);

    // Checked whatever the parse gave; argument 0 may hold odd bytes or be empty and must appear
    // unchanged.
    const std::string usage = usageText(args[0]);
    const std::string wantUsage = "Usage of " + args[0] + ":\n  -j\tOutput as JSON file\n";
    if (usage != wantUsage) fail("usage text", input, usage, wantUsage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkParse(input);
    checkQuoting(input);
    return 0;
}
