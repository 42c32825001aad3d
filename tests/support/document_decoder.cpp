/*
 * Has a Python script parse a JSON document strictly and print its strings in hexadecimal, ready
 * to compare with hex() of the expected names.
 */
#include "support/document_decoder.hpp"

namespace e2e {

std::string hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside the table;
        // unsigned, it gives "c3".
        const auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

CommandResult decodeDocument(const std::string& path) {
    // The hooks catch what json.loads accepts by default: repeated members, NaN and Infinity.
    // Member lists are compared in order. Hexadecimal keeps a name containing a line feed on one
    // line. Output is written only at the end, so a rejected document lists nothing. A folder "a"
    // holding one file "b" gives "N 61", then "F 62".
    static const char script[] = R"(import json, sys
sys.setrecursionlimit(100000)
def members(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        sys.exit("duplicate member")
    return dict(pairs)
def constant(text):
    sys.exit("constant " + text)
with open(sys.argv[1], "rb") as f:
    raw = f.read()
doc = json.loads(raw.decode("utf-8"), object_pairs_hook=members, parse_constant=constant)
out = []
def text(value):
    if not isinstance(value, str):
        sys.exit("not a string: %r" % (value,))
    return value.encode("utf-8").hex()
def folder(f):
    if not isinstance(f, dict) or list(f) != ["Name", "Files", "Folders"]:
        sys.exit("folder members %r" % (f,))
    out.append("N " + text(f["Name"]))
    if not isinstance(f["Files"], list) or not isinstance(f["Folders"], dict):
        sys.exit("folder contents")
    for x in f["Files"]:
        if not isinstance(x, dict) or list(x) != ["Name"]:
            sys.exit("file members %r" % (x,))
        out.append("F " + text(x["Name"]))
    for k, v in f["Folders"].items():
        out.append("K " + text(k))
        folder(v)
folder(doc)
sys.stdout.write("".join(line + "\n" for line in out))
)";
    return shell("python3 -c " + shellQuote(script) + " " + shellQuote(path));
}

}  // namespace e2e
