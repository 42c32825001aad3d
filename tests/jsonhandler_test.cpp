/*
 * Checks the folder tree and its JSON form, from single stored names up to whole directories. The
 * walking tests build real files in a temporary directory, let jsontree fill a tree and a Counter
 * together under a root made first with newFolder, then compare or search the text that jsonString
 * hands out in pieces. The fixture gives each of them a directory of its own and removes it
 * afterwards.
 */
#include "jsonhandler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "handler.hpp"
#include "json_writer.hpp"

namespace {

// The count behind pieces is added to and never reset, so the caller starts it at zero.
std::string document(const FolderTree& tree, std::uint32_t root, std::size_t* pieces = nullptr) {
    std::string text;
    jsonString(tree, root, [&](std::string_view piece) {
        text.append(piece);
        if (pieces) ++*pieces;
    });
    return text;
}

TEST(FolderTree, NamesSurviveBlockBoundariesAndOversizedNames) {
    FolderTree tree;
    std::vector<std::pair<NameRef, std::string>> stored;
    // Enough 1000-byte names to fill several blocks, with one name larger
    // than a block in between.
    for (int i = 0; i < 3000; ++i) {
        // The appended index makes every name unique, so a mixed-up reference shows: i = 27 gives
        // 1000 times 'b' and then "27", 1002 bytes.
        std::string name(i == 1500 ? (3 << 20) : 1000, static_cast<char>('a' + i % 26));
        name += std::to_string(i);
        stored.emplace_back(tree.store(name), name);
    }
    stored.emplace_back(tree.store(""), "");
    // Read back only after the last store, so that each reference has to survive all the stores
    // that followed it.
    for (const auto& [ref, name] : stored) {
        ASSERT_EQ(tree.name(ref), name) << "name of length " << name.size();
    }
}

TEST(FolderTree, EmptyRootDocument) {
    FolderTree tree;
    const std::uint32_t root = newFolder(tree, "../data/");
    EXPECT_EQ(document(tree, root),
              "{\n    \"Name\": \"../data/\",\n    \"Files\": [],\n    \"Folders\": {}\n}");
}

class JsonTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/jsontree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // An ofstream makes no parent directories and its failure goes unnoticed here, so dir() has to
    // come first for a nested path.
    void file(const std::string& path) { std::ofstream(root_ / path) << "x"; }
    void dir(const std::string& path) { std::filesystem::create_directories(root_ / path); }

    std::filesystem::path root_;
};

TEST_F(JsonTreeTest, NestedFoldersInByteOrderWithCounts) {
    dir("B");
    dir("a/deep/er");
    dir(".hidden/inner");
    file("a/deep/er/f");
    file("a/z");
    file("a/y");
    file(".hidden/inner/g");
    file("top");
    // The relative target is resolved from the directory that holds the link, so "a/deep" means
    // root_/a/deep and link/er/f leads to the same file as a/deep/er/f.
    std::filesystem::create_directory_symlink("a/deep", root_ / "link");

    FolderTree tree;
    const std::uint32_t rootFolder = newFolder(tree, "R");
    Counter counter;
    jsontree(tree, rootFolder, counter, root_.string());

    const std::string er = R"({"Name":"er","Files":[{"Name":"f"}],"Folders":{}})";
    const std::string deep = R"({"Name":"deep","Files":[],"Folders":{"er":)" + er + "}}";
    const std::string link = R"({"Name":"link","Files":[],"Folders":{"er":)" + er + "}}";
    const std::string a =
        R"({"Name":"a","Files":[{"Name":"y"},{"Name":"z"}],"Folders":{"deep":)" + deep + "}}";
    // "B" comes before "a" because byte 0x42 is below 0x61. Nothing of .hidden appears, neither
    // here nor in the counts.
    const std::string compact = R"({"Name":"R","Files":[{"Name":"top"}],"Folders":{"B":)"
                                R"({"Name":"B","Files":[],"Folders":{}},"a":)" +
                                a + R"(,"link":)" + link + "}}";
    EXPECT_EQ(document(tree, rootFolder), indentJson(compact));
    EXPECT_EQ(counter.directories, 6);  // B a deep er link link/er
    EXPECT_EQ(counter.files, 5);        // top y z f link/er/f
}

TEST_F(JsonTreeTest, LargeDocumentArrivesInPieces) {
    // The fixed part of the name is 25 bytes, so the names alone pass 600 kB.
    for (int i = 0; i < 25000; ++i) file("file-with-a-longish-name-" + std::to_string(i));
    FolderTree tree;
    const std::uint32_t rootFolder = newFolder(tree, ".");
    Counter counter;
    jsontree(tree, rootFolder, counter, root_.string());
    std::size_t pieces = 0;
    const std::string text = document(tree, rootFolder, &pieces);
    EXPECT_EQ(counter.files, 25000);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"Name\": \"file-with-a-longish-name-24999\""), std::string::npos);
}

}  // namespace
