#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace held {

// The reference JSON document for tests: the directory hierarchy walked
// with plain system calls into a tree held whole, then written by the
// tests' own encoder (support/json_expect.hpp), neither sharing anything
// with the program's walk or writer. The program streams its document
// instead; the two must agree byte for byte.
// Records are small fixed-size nodes that refer to their names in one
// arena; each folder keeps its files and its child folders as lists linked
// through the nodes, in the order they were met. A million entries cost
// about 30 MiB, and nothing is ever moved or copied as the tree grows.

// A name stored in the tree's arena.
struct NameRef {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

inline constexpr std::uint32_t noRecord = UINT32_MAX;

// Something that is not a directory.
struct File {
    NameRef Name;
    std::uint32_t next = noRecord;  // the next file of the same folder
};

// A directory: the root carries the operand as typed, every other folder
// its entry name. Files lists its files in listing order; Folders its child
// folders, likewise in listing order, which is byte order of the names.
struct Folder {
    NameRef Name;
    std::uint32_t next = noRecord;  // the next child folder of the same parent
    struct List {
        std::uint32_t first = noRecord;
        std::uint32_t last = noRecord;
    };
    List Files;
    List Folders;
};

class FolderTree {
public:
    std::string_view name(NameRef ref) const;
    NameRef store(std::string_view name);

    std::deque<Folder> folders;
    std::deque<File> files;

private:
    // Fixed-size blocks: growing the arena never copies what it holds.
    static constexpr std::size_t blockSize = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = blockSize;  // bytes used in the last block
};

// Makes a new folder named `name`, with no files and no child folders, and
// returns its index in tree.folders.
std::uint32_t newFolder(FolderTree& tree, std::string_view name);

// Fills folder `output` with the contents of directory `base` (a clean
// path), recursively, as the program's rules say: every visible entry, in
// byte order of the names, becomes a File or, when it is a directory (also
// through a symbolic link), a Folder with its own contents; a directory
// already on the path above it (a loop) or that cannot be listed stays an
// empty Folder; a dangling link is a File; an entry whose status cannot be
// read is left out. Hidden names are left out. Adds each entry to
// `directories` or `files`. Writes no error line.
void walkInto(FolderTree& tree, std::uint32_t output, std::string_view base,
              std::int64_t& directories, std::int64_t& files);

// The document of the folder `root` and all below it, in the indented
// layout, handed to `sink` in pieces of about a megabyte (the last piece
// may be shorter) so the whole text is never held at once. Files and child
// folders are written in the order they were added; walkInto adds them in
// byte order of their names, which is the order the document requires.
void jsonString(const FolderTree& tree, std::uint32_t root,
                const std::function<void(std::string_view)>& sink);

}  // namespace held
