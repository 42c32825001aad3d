#include "list/path.hpp"

#include <gtest/gtest.h>

namespace {

struct JoinCase {
    const char* base;
    const char* name;
    const char* joined;
};

TEST(PathJoin, CleansLexically) {
    const JoinCase cases[] = {
        {".", "n", "n"},
        {"./", "n", "n"},
        {"/", "n", "/n"},
        {"a//b/", "n", "a/b/n"},
        {"../x", "n", "../x/n"},
        {"", "n", "n"},
        {"..", "n", "../n"},
        {"/..", "n", "/n"},
        {"a/..", "n", "n"},
        {"a/../..", "n", "../n"},
        {"a/./b", "n", "a/b/n"},
        {"/a/b/", "n", "/a/b/n"},
        {"../../a", "n", "../../a/n"},
        {"//", "n", "/n"},
        {"a/b/../../..", "n", "../n"},
        {"x", "..n", "x/..n"},
        {"x", "-", "x/-"},
        {"/../../a", "n", "/a/n"},
    };
    for (const JoinCase& c : cases) {
        EXPECT_EQ(joinPath(c.base, c.name), c.joined)
            << "base [" << c.base << "] name [" << c.name << "]";
    }
}

// The walk's in-place join must give exactly what joinPath gives, for every
// base it can hold (empty for ".", the root, relative paths with leading
// "..", deep paths) and entry names that merely look like path syntax.
TEST(PathJoin, AppendEntryMatchesJoinPath) {
    const char* const bases[] = {"", ".", "/", "a", "a/b", "/a", "/a/b", "..", "../..", "../x"};
    const char* const names[] = {"n", "..n", "...", ".n.", "-", "a b", "\xff", "n\\"};
    for (const char* base : bases) {
        ASSERT_EQ(cleanPath(base), *base ? base : ".") << "base [" << base << "] is clean";
        for (const char* name : names) {
            std::string joined = base;
            appendEntry(joined, name);
            EXPECT_EQ(joined, joinPath(base, name))
                << "base [" << base << "] name [" << name << "]";
        }
    }
}

TEST(PathClean, EdgeForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},      {".", "."},  {"./.", "."},         {"/", "/"},      {"///", "/"},
        {"/./..", "/"}, {"a/", "a"}, {"..//../", "../.."}, {"a/b/..", "a"},
    };
    for (const auto& [path, cleaned] : cases) {
        EXPECT_EQ(cleanPath(path), cleaned) << "path [" << path << "]";
    }
}

TEST(PathClean, DroppedParentIsDetected) {
    // Only a ".." that cancels a real component makes the cleaned form name
    // a possibly different directory.
    const std::pair<const char*, bool> cases[] = {
        {"a/..", true}, {"x/y/../z", true}, {"..", false},  {"../..", false},
        {"/..", false}, {"./a//b/", false}, {"a/b", false}, {"../a/..", true},
    };
    for (const auto& [path, drops] : cases) {
        EXPECT_EQ(cleaningDropsParent(path), drops) << "path [" << path << "]";
    }
}

}  // namespace
