#include "sys/environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

constexpr const char* name = "FRESHTREE_TEST_ENVIRONMENT_NUMBER";

// Sets the variable for one test, or leaves it unset, and clears it after.
class EnvironmentTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv(name); }
    static void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST_F(EnvironmentTest, NumberIsPlainDigitsWithinItsRange) {
    constexpr NumberVariable variable{name, 1, 86'400'000};
    struct Case {
        std::optional<std::string> value;  // unset when none
        std::optional<std::uint64_t> read;
    };
    const Case cases[] = {
        {std::nullopt, 60000},  // unset: the default
        {"1", 1},
        {"86400000", 86400000},
        {"007", 7},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"86400001", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"184467440737095516150000", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? "[" + *c.value + "]" : "unset");
        set(c.value);
        EXPECT_EQ(readNumber(variable, 60000), c.read);
    }
}

// The whole range of 64 bits is readable where a variable takes it, and
// nothing past it wraps round into it.
TEST_F(EnvironmentTest, RangeReachesTheLargestNumberAndNoFurther) {
    constexpr NumberVariable variable{name, 0, UINT64_MAX};
    set("18446744073709551615");
    EXPECT_EQ(readNumber(variable, 1), UINT64_MAX);
    set("0");
    EXPECT_EQ(readNumber(variable, 1), 0u);
    set("18446744073709551616");
    EXPECT_EQ(readNumber(variable, 1), std::nullopt);
    set("36893488147419103232");  // 2^65, 0 when wrapped
    EXPECT_EQ(readNumber(variable, 1), std::nullopt);
}

TEST_F(EnvironmentTest, MessageNamesTheVariableItsValueAndItsRange) {
    set("-1");
    EXPECT_EQ(outOfRangeMessage(NumberVariable{name, 1, 86'400'000}),
              std::string(name) + " is \"-1\": it takes a whole number from 1 to 86400000");
    set("");
    EXPECT_EQ(outOfRangeMessage(name, "one of A, B"),
              std::string(name) + " is \"\": it takes one of A, B");
    EXPECT_STREQ(readText(name), "");
    unsetenv(name);
    EXPECT_EQ(readText(name), nullptr);
}

}  // namespace
