// The choice between replacing a file by a new one and writing it in place,
// as a table of what was found of the file.

#include "out/write_strategy.hpp"

#include <gtest/gtest.h>

namespace {

// A new file is expected only for an absent name, or for a regular file with one link, a known
// directory with room and an owner that can be kept. Replacing a file with a second hard link
// would leave the other name on the old content.
TEST(WriteStrategy, EachTargetGetsItsPlan) {
    constexpr auto replace = Strategy::replaceByNewFile;
    constexpr auto inPlace = Strategy::writeInPlace;
    constexpr auto beside = NewVersionPlace::besideTarget;
    constexpr auto tmp = NewVersionPlace::temporaryDirectory;
    struct Case {
        const char* what;
        // Filled by position, with trailing facts left to their defaults: {regular, 1, true} is
        // replaced, while a fourth value of false moves the plan to the temporary directory.
        TargetFacts facts;
        Strategy strategy;
        NewVersionPlace place;
    };
    const Case cases[] = {
        {"nothing under the name", {TargetKind::absent}, replace, beside},
        {"nothing, and no room in the name's directory",
         {TargetKind::absent, 1, false, false},
         replace,
         beside},
        {"a link to nothing", {TargetKind::danglingLink}, inPlace, tmp},
        {"a pipe or a device", {TargetKind::special, 1, true}, inPlace, tmp},
        {"a regular file in its directory", {TargetKind::regular, 1, true}, replace, beside},
        {"with a second hard link", {TargetKind::regular, 2, true}, inPlace, beside},
        {"whose owner cannot be kept",
         {TargetKind::regular, 1, true, true, false},
         inPlace,
         beside},
        {"whose directory is not found", {TargetKind::regular, 1, false}, inPlace, tmp},
        {"whose directory has no room", {TargetKind::regular, 1, true, false}, inPlace, tmp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WritePlan plan = planFor(c.facts);
        EXPECT_EQ(plan.strategy, c.strategy);
        // Checked for in-place plans too, since they differ: a second link keeps the place beside
        // the target, a pipe does not.
        EXPECT_EQ(plan.place, c.place);
    }
}

}  // namespace
