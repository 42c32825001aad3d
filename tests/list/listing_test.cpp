#include "list/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/prefetch.hpp"
#include "support/temp_tree.hpp"

namespace {

using e2e::TempTree;

constexpr std::int64_t oldTime = 1420070400;  // 2015-01-01
constexpr std::int64_t newTime = 1735689600;  // 2025-01-01
const ShowRule since2021{Instant{1609459200, 0}};

Listing listOf(const std::string& path, const ShowRule& rule = {},
               QuerySplitter* splitter = nullptr) {
    Lister lister;
    Listing listing;
    lister.list(childRequest(path, {}, pathHasLink(path)), rule, listing, splitter);
    return listing;
}

// What a listing shows, one text per entry, in order.
std::vector<std::string> describe(const Listing& listing) {
    std::vector<std::string> lines;
    for (const ListedEntry& e : listing.entries) {
        std::string line(listing.name(e));
        line += " type=" + std::to_string(static_cast<int>(e.type));
        line += e.last ? " last" : "";
        line += " stat=" + std::to_string(e.statError) + " open=" + std::to_string(e.openError);
        if (e.statError == 0 && e.type == FileType::directory) {
            const Identity id = listing.identities[e.identity];
            line += " inode=" + std::to_string(id.inode);
        }
        lines.push_back(line);
    }
    return lines;
}

// The greatest name decides the last connector: a hidden or filtered-out
// greatest name leaves no visible entry marked last.
TEST(Lister, LastEntryIsTheGreatestNameOfTheWholeListing) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::int64_t>> files;
        const char* last;  // nullptr: no entry is last
    };
    const Case cases[] = {
        {"plain", {{"b", newTime}, {"a", newTime}, {"c", newTime}}, "c"},
        {"hidden greatest", {{"a", newTime}, {".zz", newTime}, {"b", newTime}}, "b"},
        {"hidden is not greatest in bytes", {{"a", newTime}, {".a", newTime}}, "a"},
        {"greatest filtered out", {{"a", newTime}, {"b", oldTime}}, nullptr},
        {"only hidden", {{".a", newTime}}, nullptr},
    };
    for (const Case& c : cases) {
        TempTree tree;
        for (const auto& [name, time] : c.files) tree.file(name).mtime(name, time);
        const Listing listing = listOf(tree.root(), since2021);
        const ListedEntry* last = nullptr;
        for (const ListedEntry& e : listing.entries) {
            if (e.last) {
                EXPECT_EQ(last, nullptr) << c.what << ": two entries marked last";
                last = &e;
            }
        }
        if (c.last == nullptr) {
            EXPECT_EQ(last, nullptr) << c.what;
        } else {
            ASSERT_NE(last, nullptr) << c.what;
            EXPECT_EQ(listing.name(*last), c.last) << c.what;
            EXPECT_EQ(last, &listing.entries.back()) << c.what;
        }
    }
}

// A directory large enough to have its status queries shared out must give
// exactly the listing made on one thread: every entry once, in order, with
// its own status.
TEST(Lister, SharedQueriesGiveTheOneThreadListing) {
    TempTree tree;
    for (int i = 0; i < 9000; ++i) {
        std::string name = std::to_string(i * 7 % 9000);
        name.insert(name.begin(), 'n');
        switch (i % 50) {
            case 0: tree.dir(name); break;
            case 1: tree.symlink(name, "nowhere"); break;
            case 2: tree.file(name).mtime(name, oldTime); break;
            case 3: tree.file(std::string(name).insert(0, 1, '.')); break;
            default: tree.file(name);
        }
    }
    const Listing alone = listOf(tree.root(), since2021);
    ASSERT_GT(alone.entries.size(), 8000u);
    Prefetcher pool(PoolPlan::fixed(3), since2021);
    const Listing shared = listOf(tree.root(), since2021, &pool);
    ASSERT_GT(pool.helpers(), 0u);
    EXPECT_EQ(describe(shared), describe(alone));
    EXPECT_EQ(shared.names, alone.names);
}

// In a chain of directories each holding a link to the next, the lookup of
// the 41st link relative to its directory succeeds, but the joined path
// through 41 links passes the kernel's limit: by the status rule that entry
// is a link that cannot be followed (with the link's own time), not a
// directory that could not be opened.
TEST(Lister, PathThroughTooManyLinksIsAnUnfollowableLink) {
    TempTree tree;
    e2e::linkChain(tree, "chain", 46);
    tree.mtime("chain/d40/n", oldTime);
    std::string path = tree.path("chain/d0");
    EXPECT_FALSE(pathHasLink(path));
    for (int links = 0; links <= 40; ++links, path += "/n") {
        SCOPED_TRACE(std::to_string(links) + " links to the directory");
        EXPECT_EQ(pathHasLink(path), links > 0);
        const Listing all = listOf(path);
        ASSERT_EQ(all.openError, 0);
        ASSERT_EQ(all.entries.size(), 1u);
        EXPECT_EQ(all.entries[0].type,
                  links < 40 ? FileType::directory : FileType::unreachableLink);
        // The link's own time decides whether the unfollowable one is shown.
        EXPECT_EQ(listOf(path, since2021).entries.size(), links < 40 ? 1u : 0u);
    }
}

}  // namespace
