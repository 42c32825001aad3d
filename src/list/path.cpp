#include "list/path.hpp"

#include <vector>

namespace {

// Splits into the components that cleaning keeps, and reports whether a
// ".." cancelled an earlier component.
std::vector<std::string_view> keptComponents(std::string_view path, bool& droppedParent) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    droppedParent = false;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t end = i;
        while (end < path.size() && path[end] != '/') ++end;
        const std::string_view part = path.substr(i, end - i);
        i = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                droppedParent = true;
            } else if (!rooted) {
                kept.push_back(part);
            }
            continue;
        }
        kept.push_back(part);
    }
    return kept;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    bool droppedParent = false;
    const std::vector<std::string_view> kept = keptComponents(path, droppedParent);
    std::string out;
    out.reserve(path.size());
    if (rooted) out.push_back('/');
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(kept[k]);
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string joinPath(std::string_view base, std::string_view name) {
    if (base.empty()) return cleanPath(name);
    std::string joined;
    joined.reserve(base.size() + 1 + name.size());
    joined.append(base).push_back('/');
    joined.append(name);
    return cleanPath(joined);
}

void appendEntry(std::string& path, std::string_view name) {
    if (path.empty() || path == ".") {
        path.assign(name);
        return;
    }
    if (path.back() != '/') path.push_back('/');  // only the root ends in one
    path.append(name);
}

bool cleaningDropsParent(std::string_view path) {
    bool droppedParent = false;
    keptComponents(path, droppedParent);
    return droppedParent;
}
