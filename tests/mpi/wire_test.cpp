#include "mpi/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_tree.hpp"

namespace {

using e2e::TempTree;

// Every field a listing carries, for comparing two of them whole.
std::string describe(const Listing& listing) {
    std::string text = "open=" + std::to_string(listing.openError) +
                       " opened=" + std::to_string(listing.opened) +
                       " links=" + std::to_string(listing.throughLinks) +
                       " short=" + std::to_string(listing.descriptorShortage) +
                       " givenUp=" + std::to_string(listing.givenUp) +
                       " self=" + std::to_string(listing.self.device) + ":" +
                       std::to_string(listing.self.inode) + "\n";
    for (const ListedEntry& e : listing.entries) {
        text += "[" + std::string(listing.name(e)) +
                "] type=" + std::to_string(static_cast<int>(e.type)) +
                " last=" + std::to_string(e.last) + " stat=" + std::to_string(e.statError) +
                " open=" + std::to_string(e.openError) + " id=" + std::to_string(e.identity) + "\n";
    }
    for (std::size_t k = 0; k < listing.identities.size(); ++k) {
        text += std::to_string(listing.identities[k].device) + ":" +
                std::to_string(listing.identities[k].inode) +
                " linked=" + std::to_string(listing.linked[k]) + "\n";
    }
    return text;
}

// A real listing of names no text protocol would carry unchanged: line
// feeds, bytes that are not UTF-8, control bytes, quotes, the longest name.
struct HostileTree {
    TempTree tree;
    Listing listing;

    HostileTree() {
        tree.file("line\nfeed")
            .file("\xff\xfe not utf-8")
            .file("\x01\x1b[31m")
            .file("quote\"back\\slash")
            .file(std::string(255, 'n'))
            .dir("sub")
            .symlink("link", "sub")
            .symlink("dangling", "nowhere")
            .file("unreadable", "", 0000);
        Lister lister;
        lister.list(childRequest(tree.root(), {}, false), ShowRule{}, listing);
    }
};

TEST(Wire, ListingRoundTripKeepsEveryFieldAndHostileName) {
    HostileTree hostile;
    Listing& listing = hostile.listing;
    ASSERT_EQ(listing.entries.size(), 9u);
    listing.throughLinks = true;
    listing.descriptorShortage = true;
    listing.entries[2].statError = 13;  // an error code in every field that has one
    listing.entries[2].type = FileType::other;

    std::string bytes;
    encodeListing(listing, bytes);
    Listing back;
    back.names = "left over";  // reused buffers are replaced, not appended to
    ASSERT_TRUE(decodeListing(bytes, back));
    EXPECT_EQ(describe(back), describe(listing));

    Listing failed;
    failed.openError = 13;
    failed.givenUp = true;
    encodeListing(failed, bytes);
    ASSERT_TRUE(decodeListing(bytes, back));
    EXPECT_EQ(describe(back), describe(failed));
}

TEST(Wire, RequestRoundTripKeepsNamedFieldsAndRule) {
    const std::string path = "top/line\nfeed/\xff";
    ListRequest request = childRequest(path, Identity{7, 123456789}, true);
    request.byPath = true;
    const ShowRule rule{Instant{-86400, 999999999}};
    RequestMessage back;
    ASSERT_TRUE(decodeRequest(encodeRequest(request, rule), back));
    const ListRequest again = back.request();
    EXPECT_EQ(again.path, path);
    EXPECT_EQ(again.joinBase, path);
    EXPECT_FALSE(again.isStart);
    EXPECT_TRUE(again.byPath);
    EXPECT_TRUE(again.throughLinks);
    EXPECT_EQ(again.self, (Identity{7, 123456789}));
    EXPECT_EQ(again.from, -1);
    EXPECT_EQ(again.keep, nullptr);
    EXPECT_EQ(back.rule.since, rule.since);

    ASSERT_TRUE(decodeRequest(encodeRequest(startRequest(".", ""), ShowRule{}), back));
    EXPECT_TRUE(back.request().isStart);
}

TEST(Wire, RefusesEveryCutAndCorruption) {
    HostileTree hostile;
    std::string bytes;
    encodeListing(hostile.listing, bytes);
    Listing back;
    // Every prefix is cut short, and a byte more is trailing.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        EXPECT_FALSE(decodeListing(std::string_view(bytes).substr(0, size), back)) << size;
    }
    EXPECT_FALSE(decodeListing(bytes + '\0', back));

    const std::string request = encodeRequest(childRequest("a/b", {}, false), ShowRule{});
    RequestMessage message;
    for (std::size_t size = 0; size < request.size(); ++size) {
        EXPECT_FALSE(decodeRequest(std::string_view(request).substr(0, size), message)) << size;
    }
    EXPECT_FALSE(decodeListing(request, back));  // the other kind
    EXPECT_FALSE(decodeRequest(bytes, message));

    // Entries that point outside the names, at a name with a slash, at an
    // identity that is not there, or hold an unknown kind.
    const auto corrupted = [&](auto change) {
        Listing listing = hostile.listing;
        change(listing);
        std::string out;
        encodeListing(listing, out);
        return decodeListing(out, back);
    };
    EXPECT_FALSE(corrupted([](Listing& l) { l.entries[0].offset = 1u << 30; }));
    EXPECT_FALSE(corrupted([](Listing& l) { l.entries[0].length += 1; }));
    EXPECT_FALSE(corrupted([](Listing& l) { l.names[l.entries[0].offset] = '/'; }));
    EXPECT_FALSE(corrupted([](Listing& l) { l.entries[0].length = 0; }));
    EXPECT_FALSE(corrupted([](Listing& l) { l.identities.clear(), l.linked.clear(); }));
    EXPECT_FALSE(corrupted([](Listing& l) { l.entries[0].type = static_cast<FileType>(200); }));
    EXPECT_TRUE(corrupted([](Listing&) {}));

    // A count far larger than the bytes that follow is refused before
    // anything is made for it.
    std::string huge = bytes.substr(0, 1 + 4 + 4 + 8 + 8);
    huge += std::string(8, '\0');                                // no names
    huge += std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8);  // entries
    EXPECT_FALSE(decodeListing(huge, back));
}

}  // namespace
