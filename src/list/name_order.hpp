#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

// The order of names in a listing: byte by byte, each byte unsigned, the
// first difference deciding and a proper prefix first. No locale, no case
// folding. Returns <0, 0 or >0.
inline int compareNames(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The first eight bytes of a name as a big-endian number, zero-padded. For
// names without zero bytes, a smaller key means an earlier name, so a sort
// can decide most comparisons on the key alone and fall back to
// compareNames only when the keys are equal.
inline std::uint64_t namePrefixKey(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        key <<= 8;
        if (i < name.size()) key |= static_cast<unsigned char>(name[i]);
    }
    return key;
}
