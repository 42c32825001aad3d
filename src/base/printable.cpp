#include "base/printable.hpp"

#include <algorithm>
#include <iterator>

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

constexpr CodeRange printableRanges[] = {
#include "base/printable_table.inc"
};

static_assert(std::is_sorted(std::begin(printableRanges), std::end(printableRanges),
                             [](const CodeRange& a, const CodeRange& b) {
                                 return a.last < b.first;
                             }));

}  // namespace

bool isPrintable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7f;
    // First range whose end is not below c; c is printable if it starts at or before c.
    const auto* it = std::lower_bound(std::begin(printableRanges), std::end(printableRanges), c,
                                      [](const CodeRange& r, char32_t v) { return r.last < v; });
    return it != std::end(printableRanges) && it->first <= c;
}
