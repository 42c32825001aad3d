#include "list/name_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

bool byKeyThenName(const std::string& a, const std::string& b) {
    const auto ka = namePrefixKey(a), kb = namePrefixKey(b);
    if (ka != kb) return ka < kb;
    return compareNames(a, b) < 0;
}

TEST(NameOrder, SortsByUnsignedBytesShorterPrefixFirst) {
    const std::vector<std::vector<std::string>> expectedOrders = {
        {".h", "B", "_x", "a", "a.txt", "a0"},
        {"-a", ".b"},
        {"\x01", " ", "!", "-", ".", "0", "A", "Z", "_", "a", "z", "~", "\x7f", "\x80", "\xff"},
        {"a", "a&b", "a-b", "ab"},
        {"abcdefgh", "abcdefgh\x01", "abcdefghi", "abcdefgi", "abcdefh"},
        {"\xc3\xa9", "\xe9", "\xe9z"},
    };
    std::mt19937 shuffle(42);
    for (const auto& expected : expectedOrders) {
        std::vector<std::string> names = expected;
        for (int round = 0; round < 5; ++round) {
            std::shuffle(names.begin(), names.end(), shuffle);
            std::vector<std::string> plain = names;
            std::sort(plain.begin(), plain.end(),
                      [](const auto& a, const auto& b) { return compareNames(a, b) < 0; });
            EXPECT_EQ(plain, expected);
            std::vector<std::string> keyed = names;
            std::sort(keyed.begin(), keyed.end(), byKeyThenName);
            EXPECT_EQ(keyed, expected) << "prefix keys disagree with the byte order";
        }
    }
}

}  // namespace
