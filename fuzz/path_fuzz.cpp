// Fuzzes the lexical path cleaning and the path join.
//
// The whole input is cleaned and the result checked for its shape and for
// idempotence, and compared with a component-stack model of the cleaning
// rules. The input is then split at its first NUL byte into a base and a
// name (without a NUL the name is "n"), and the join is checked against
// cleaning base + "/" + name. Where the base is clean and the name one
// component, the walk's in-place join is checked against the join.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "list/path.hpp"

namespace {

bool rooted(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::vector<std::string_view> split(std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = p.find('/', start);
        parts.push_back(p.substr(start, slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

struct Cleaned {
    std::string path;
    bool droppedParent = false;  // a ".." cancelled a real component
};

Cleaned modelClean(std::string_view p) {
    Cleaned r;
    std::vector<std::string_view> kept;
    for (std::string_view part : split(p)) {
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            kept.push_back(part);
        } else if (!kept.empty() && kept.back() != "..") {
            kept.pop_back();
            r.droppedParent = true;
        } else if (!rooted(p)) {
            kept.push_back(part);
        }
    }
    if (rooted(p)) r.path = "/";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) r.path += '/';
        r.path += kept[i];
    }
    if (r.path.empty()) r.path = ".";
    return r;
}

void checkShape(std::string_view input, const std::string& c) {
    if (c.empty()) fail("cleaned path is never empty", input);
    if (rooted(c) != rooted(input)) fail("rooted exactly when the input is", input, c);
    if (c == "/" || c == ".") return;
    const std::string_view view = c;
    const std::vector<std::string_view> parts = split(rooted(c) ? view.substr(1) : view);
    bool seenName = false;
    for (std::string_view part : parts) {
        if (part.empty()) fail("no empty component and no trailing slash", input, c);
        if (part == ".") fail("no \".\" component", input, c);
        if (part == "..") {
            if (rooted(c)) fail("no \"..\" in a rooted result", input, c);
            if (seenName) fail("\"..\" only at the front of a relative result", input, c);
        } else {
            seenName = true;
        }
    }
}

void checkClean(std::string_view input) {
    const std::string c = cleanPath(input);
    checkShape(input, c);
    const std::string again = cleanPath(c);
    if (again != c) fail("cleaning is idempotent", input, again, c);
    const Cleaned want = modelClean(input);
    if (c != want.path) fail("cleaning follows the rules", input, c, want.path);
    if (cleaningDropsParent(input) != want.droppedParent)
        fail("cleaningDropsParent tells whether a real component was cancelled", input,
             want.droppedParent ? "false" : "true", want.droppedParent ? "true" : "false");
    if (cleaningDropsParent(c)) fail("a cleaned path drops no parent", input, c);
}

void checkJoin(std::string_view input) {
    const std::size_t nul = input.find('\0');
    const std::string_view base = input.substr(0, nul);
    const std::string_view name = nul == std::string_view::npos ? "n" : input.substr(nul + 1);
    const std::string joined = joinPath(base, name);
    std::string text;  // what the join cleans
    if (!base.empty()) {
        text = std::string(base) + "/" + std::string(name);
    } else if (!name.empty()) {
        text = name;
    } else {
        // An empty base and an empty name never reach the join (entry names
        // are never empty), so there is no expected value to compare with;
        // only the call itself is exercised.
        return;
    }
    const std::string want = cleanPath(text);
    if (joined != want) fail("join is base + \"/\" + name, cleaned", input, joined, want);
    checkShape(text, joined);

    const bool oneComponent =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
    if (oneComponent && (base.empty() || cleanPath(base) == base)) {
        std::string appended(base);
        appendEntry(appended, name);
        if (appended != joined)
            fail("appendEntry is joinPath on a clean base", input, appended, joined);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkClean(input);
    checkJoin(input);
    return 0;
}
