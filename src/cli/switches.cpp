/*
 * Reads the leading switches into a SwitchParse and builds the texts shown when they are wrong or
 * help is wanted. Parsing goes argument by argument, and the first help request or bad argument
 * ends it at once, so what follows is not looked at. It prints nothing itself: the error text is
 * handed back in the result, with a rejected value escaped by quoteValue.
 */
#include "cli/switches.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/printable.hpp"
#include "base/utf8.hpp"

namespace {

// Writes exactly `digits` digits, highest first, with leading zeros: 7 in two digits is "07". Bits
// above those digits are dropped, so the caller picks a width that holds the value.
void appendHex(std::string& out, std::uint32_t v, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

// The spellings are matched exactly, so "tRUE" is neither on nor off and ends as an error.
bool isOnText(std::string_view v) {
    return v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE";
}
bool isOffText(std::string_view v) {
    return v == "0" || v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE";
}

SwitchParse failed(std::string message) {
    SwitchParse r;
    r.outcome = SwitchParse::Outcome::error;
    r.error = std::move(message);
    return r;
}

}  // namespace

std::string quoteValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    while (!value.empty()) {
        char32_t cp = 0;
        const std::size_t len = utf8SequenceLength(value, &cp);
        // Only one byte is escaped and removed, so a valid character right after a stray byte is
        // still recognised: byte FF followed by "a" gives \xffa.
        if (len == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(value[0]), 2);
            value.remove_prefix(1);
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (isPrintable(cp)) {
                    out += value.substr(0, len);
                } else if (cp < 0x20) {
                    out += "\\x";
                    appendHex(out, cp, 2);
                } else if (cp < 0x10000) {
                    out += "\\u";
                    appendHex(out, cp, 4);
                } else {
                    out += "\\U";
                    appendHex(out, cp, 8);
                }
        }
        value.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string usageText(std::string_view program) {
    std::string out = "Usage of ";
    out += program;
    out += ":\n  -j\tOutput as JSON file\n";
    return out;
}

SwitchParse parseSwitches(int argc, const char* const* argv) {
    SwitchParse result;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" and an empty argument count as operands too.
        if (arg.size() < 2 || arg[0] != '-') break;  // first operand: not consumed
        if (arg == "--") break;                      // consumed terminator

        // One or two hyphens mean the same, so "--j" equals "-j"; a third is refused just below.
        std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
        if (rest.empty() || rest[0] == '-' || rest[0] == '=')
            return failed("bad flag syntax: " + std::string(arg));

        // An "=" in first position was refused above, so the name is never empty.
        std::string_view name = rest;
        std::string_view value;
        bool hasValue = false;
        // Only the first "=" splits: "-j=a=b" has the value "a=b". "-j=" has an empty value, which
        // is an error further down, unlike a plain "-j".
        if (const auto eq = rest.find('=', 1); eq != std::string_view::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
            hasValue = true;
        }

        // Any value is ignored here, so "-h=x" asks for help as well.
        if (name == "h" || name == "help") {
            result.outcome = SwitchParse::Outcome::help;
            return result;
        }
        if (name != "j") return failed("flag provided but not defined: -" + std::string(name));
        // The value must be joined by "="; in "-j 0" the 0 is the first operand. A later switch
        // overrides an earlier one, so "-j -j=false" leaves JSON off.
        if (!hasValue || isOnText(value)) {
            result.json = true;
        } else if (isOffText(value)) {
            result.json = false;
        } else {
            return failed("invalid boolean value " + quoteValue(value) + " for -j: parse error");
        }
    }
    return result;
}
