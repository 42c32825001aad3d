#include "out/jsonhandler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "out/handler.hpp"
#include "out/json_writer.hpp"
#include "support/held_tree.hpp"
#include "support/json_expect.hpp"
#include "support/temp_tree.hpp"

namespace {

using held::FolderTree;
using held::jsonString;
using held::NameRef;
using held::newFolder;

std::string document(const FolderTree& tree, std::uint32_t root, std::size_t* pieces = nullptr) {
    std::string text;
    jsonString(tree, root, [&](std::string_view piece) {
        text.append(piece);
        if (pieces) ++*pieces;
    });
    return text;
}

TEST(HeldFolderTree, NamesSurviveBlockBoundariesAndOversizedNames) {
    FolderTree tree;
    std::vector<std::pair<NameRef, std::string>> stored;
    // Enough 1000-byte names to fill several blocks, with one name larger
    // than a block in between.
    for (int i = 0; i < 3000; ++i) {
        // The appended index keeps names apart when the letter repeats: 0 and 26 both give 'a',
        // but the names end in "0" and "26". Index 1500 gets 3 << 20, or 3145728, letters before
        // its digits.
        std::string name(i == 1500 ? (3 << 20) : 1000, static_cast<char>('a' + i % 26));
        name += std::to_string(i);
        stored.emplace_back(tree.store(name), name);
    }
    stored.emplace_back(tree.store(""), "");
    // Reading starts only after the last store, so a reference handed out early must still be good
    // after all later growth.
    for (const auto& [ref, name] : stored) {
        ASSERT_EQ(tree.name(ref), name) << "name of length " << name.size();
    }
}

TEST(HeldFolderTree, EmptyRootDocument) {
    FolderTree tree;
    const std::uint32_t root = newFolder(tree, "../data/");
    EXPECT_EQ(document(tree, root),
              "{\n    \"Name\": \"../data/\",\n    \"Files\": [],\n    \"Folders\": {}\n}");
}

// The program's document of `base`, as jsontree streams it.
std::string streamedDocument(const std::string& base, Counter& counter, std::size_t* pieces) {
    std::string text;
    // Adds to the caller's count without resetting it, so callers start at zero and must pass a
    // real pointer, unlike in document().
    jsontree(base, counter, [&](std::string_view piece) {
        text.append(piece);
        ++*pieces;
    });
    return text;
}

// The same document made the held way, independently of the program: the
// whole tree walked with plain system calls first, then written by the
// tests' own encoder.
std::string heldDocument(const std::string& base) {
    FolderTree tree;
    const std::uint32_t root = newFolder(tree, base);
    std::int64_t directories = 0, files = 0;
    held::walkInto(tree, root, base, directories, files);
    return document(tree, root);
}

class JsonTreeTest : public ::testing::Test {
protected:
    void file(const std::string& path) { tree_.file(path, "x"); }
    void dir(const std::string& path) { tree_.dir(path); }

    e2e::TempTree tree_;
};

TEST_F(JsonTreeTest, NestedFoldersInByteOrderWithCounts) {
    for (const char* d : {"B", "a", "a/deep", "a/deep/er", ".hidden", ".hidden/inner"}) dir(d);
    file("a/deep/er/f");
    file("a/z");
    file("a/y");
    file(".hidden/inner/g");
    file("top");
    tree_.symlink("link", "a/deep");

    Counter counter;
    std::size_t pieces = 0;
    const std::string streamed = streamedDocument(tree_.root(), counter, &pieces);

    const std::string er = R"({"Name":"er","Files":[{"Name":"f"}],"Folders":{}})";
    const std::string deep = R"({"Name":"deep","Files":[],"Folders":{"er":)" + er + "}}";
    // The linked folder is listed under the link's own name, not "deep", yet holds the same "er"
    // object. That is why f is counted twice below.
    const std::string link = R"({"Name":"link","Files":[],"Folders":{"er":)" + er + "}}";
    const std::string a =
        R"({"Name":"a","Files":[{"Name":"y"},{"Name":"z"}],"Folders":{"deep":)" + deep + "}}";
    // 'B' (0x42) sorts before 'a' (0x61), and the .hidden folder with its contents appears neither
    // here nor in the counts.
    const std::string compact = R"({"Name":")" + tree_.root() +
                                R"(","Files":[{"Name":"top"}],"Folders":{"B":)"
                                R"({"Name":"B","Files":[],"Folders":{}},"a":)" +
                                a + R"(,"link":)" + link + "}}";
    EXPECT_EQ(streamed, indentJson(compact));
    EXPECT_EQ(pieces, 1u);
    EXPECT_EQ(streamed, heldDocument(tree_.root()));
    EXPECT_EQ(counter.directories, 6);  // B a deep er link link/er
    EXPECT_EQ(counter.files, 5);        // top y z f link/er/f
}

TEST_F(JsonTreeTest, LargeDocumentArrivesInPieces) {
    // Each name has at least 26 bytes, so the names alone pass 650,000 bytes, enough to force more
    // than one piece.
    for (int i = 0; i < 25000; ++i) file("file-with-a-longish-name-" + std::to_string(i));
    Counter counter;
    std::size_t pieces = 0;
    const std::string text = streamedDocument(tree_.root(), counter, &pieces);
    EXPECT_EQ(counter.files, 25000);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"Name\": \"file-with-a-longish-name-24999\""), std::string::npos);
    EXPECT_EQ(text, heldDocument(tree_.root()));
}

// Folders that are not walked into or cannot be listed are still complete
// objects, wherever they fall among their siblings.
TEST_F(JsonTreeTest, LoopsAndUnlistableFoldersMatchTheHeldDocument) {
    dir("a");
    dir("a/b");
    file("a/b/f");
    tree_.symlink("a/b/up", "..");   // a loop
    tree_.symlink("a/b/self", ".");  // another
    // Sorts after b, so a sibling must follow correctly once the loops inside b have been closed
    // off.
    dir("a/c");
    tree_.symlink("a/dangling", "nowhere");
    dir("z");
    Counter counter;
    std::size_t pieces = 0;
    const std::string streamed = streamedDocument(tree_.root(), counter, &pieces);
    EXPECT_EQ(streamed, heldDocument(tree_.root()));
    // An empty object would print as {} on one line, so the line break after the brace shows that
    // the loop's folder still has its members.
    EXPECT_NE(streamed.find("\"up\": {\n"), std::string::npos) << streamed;
}

// Names every byte of which the document must encode, as files and as
// folders (keys and Names alike): the program's document against the held
// one, whose walk and encoder share nothing with the program's.
TEST_F(JsonTreeTest, AwkwardNamesMatchTheHeldDocument) {
    const std::string names[] = {"a<b>&c",
                                 "q\"\\",
                                 "tab\tnl\ncr\r",
                                 "\x01\x1f\x7f",
                                 "\xff\xfe.bin",
                                 "\xe2\x80\xa8\xe2\x80\xa9",
                                 "\xc3\xa9t\xc3\xa9",
                                 "\xed\xa0\x80",
                                 "\xf0\x9f\x98\x80",
                                 "B",
                                 "~"};
    for (const std::string& name : names) {
        file(name);
        dir("d" + name);
        file("d" + name + "/" + name);
    }
    Counter counter;
    std::size_t pieces = 0;
    const std::string streamed = streamedDocument(tree_.root(), counter, &pieces);
    EXPECT_EQ(streamed, heldDocument(tree_.root()));
    EXPECT_NE(streamed.find("\"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << streamed;
}

}  // namespace
