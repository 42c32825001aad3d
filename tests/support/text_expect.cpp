/*
 * Formats the expected summary line and cuts output into lines that keep their line feeds.
 */
#include "support/text_expect.hpp"

namespace e2e {

std::string summary(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a line feed the rest is taken whole: "a\nb" gives "a\n" and "b".
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, take));
        text.remove_prefix(take);
    }
    return lines;
}

}  // namespace e2e
