// The hidden name of a new version, derived from the name of the file it
// replaces. (Making, naming and removing it are tested through the
// document file, in document_file_test.cpp.)

#include "out/new_version.hpp"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

namespace {

TEST(NewVersion, HiddenNameComesFromTheFilesOwnName) {
    struct Case {
        std::string fileName;
        std::uint64_t random;
        std::string hidden;
    };
    const std::string longName(NAME_MAX, 'n');
    const Case cases[] = {
        {"output.json", 0xab, ".output.json.0000000000ab.tmp"},
        {"some/dir/doc.txt", 0x1234567890abcdefULL, ".doc.txt.567890abcdef.tmp"},
        {longName, 0, "." + std::string(NAME_MAX - 18, 'n') + ".000000000000.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(hiddenNameFor(c.fileName, c.random), c.hidden);
        EXPECT_LE(hiddenNameFor(c.fileName, c.random).size(), std::size_t{NAME_MAX});
    }
}

}  // namespace
