/*
 * Holds a whole walked tree in memory and writes it out as JSON afterwards. Folders and files are
 * records that refer to each other by index, each folder keeping the first and last of its files
 * and of its child folders, and their names lie in shared blocks of characters. walkInto fills the
 * tree from a walk through JsonTreeBuilder, and jsonString then goes through the finished lists
 * without recursion and passes the text on in pieces.
 */
#include "held_tree.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/error_logger.hpp"
#include "out/handler.hpp"
#include "out/json_writer.hpp"
#include "out/jsonhandler.hpp"
#include "walk/walk.hpp"

namespace held {

// Undoes the offset made by store(): the quotient is the block, the remainder the place in it.
// Empty names return first, because one stored when a block is exactly full has an offset that
// points to a block not made yet.
std::string_view FolderTree::name(NameRef ref) const {
    if (ref.length == 0) return {};
    return std::string_view(blocks_[ref.offset / blockSize].get() + ref.offset % blockSize,
                            ref.length);
}

NameRef FolderTree::store(std::string_view name) {
    if (blocks_.empty() || used_ + name.size() > blockSize) {
        // A name longer than a block (only a root operand can be) gets a
        // block of its own; the next name then starts a fresh one.
        blocks_.push_back(std::make_unique<char[]>(std::max(blockSize, name.size())));
        used_ = 0;
    }
    // A name at byte 10 of the third block gets 2 * blockSize + 10. An oversized name starts at
    // byte 0 of its block, so the division still finds that block.
    const NameRef ref{(blocks_.size() - 1) * blockSize + used_,
                      static_cast<std::uint32_t>(name.size())};
    if (!name.empty()) std::memcpy(blocks_.back().get() + used_, name.data(), name.size());
    used_ += name.size();
    return ref;
}

std::uint32_t newFolder(FolderTree& tree, std::string_view name) {
    Folder folder;
    folder.Name = tree.store(name);
    tree.folders.push_back(folder);
    return static_cast<std::uint32_t>(tree.folders.size() - 1);
}

namespace {

// Appends walked entries to the tree in the order they arrive. The back of open_ is the folder now
// being filled; the output folder lies at the bottom.
class JsonTreeBuilder final : public WalkVisitor {
public:
    JsonTreeBuilder(FolderTree& tree, std::uint32_t root, Counter& counter)
        : tree_(tree), counter_(counter) {
        open_.push_back(root);
    }

    // A directory becomes the open folder, so the entries that follow go into it until leave() is
    // called. Each directory entry therefore needs its own leave().
    void entry(std::string_view name, FileType type, bool) override {
        counter_.isDir(type);
        Folder& parent = tree_.folders[open_.back()];
        if (type == FileType::directory) {
            const std::uint32_t child = newFolder(tree_, name);
            appendFolder(parent, child);
            open_.push_back(child);
            return;
        }
        File file;
        file.Name = tree_.store(name);
        tree_.files.push_back(file);
        const auto index = static_cast<std::uint32_t>(tree_.files.size() - 1);
        // With `last` at hand, appending takes constant time and keeps the walk's order; noRecord
        // marks an empty list.
        if (parent.Files.last == noRecord) {
            parent.Files.first = index;
        } else {
            tree_.files[parent.Files.last].next = index;
        }
        parent.Files.last = index;
    }

    void leave() override { open_.pop_back(); }

private:
    void appendFolder(Folder& parent, std::uint32_t child) {
        if (parent.Folders.last == noRecord) {
            parent.Folders.first = child;
        } else {
            tree_.folders[parent.Folders.last].next = child;
        }
        parent.Folders.last = child;
    }

    FolderTree& tree_;
    Counter& counter_;
    std::vector<std::uint32_t> open_;
};

}  // namespace

// `output` must be the index of a folder already in the tree, as returned by newFolder; the
// entries found under `base` become its content.
void walkInto(FolderTree& tree, std::uint32_t output, Counter& counter, std::string_view base) {
    JsonTreeBuilder builder(tree, output, counter);
    Walker walker(ErrorLogger);
    walker.walk(base, ShowRule{}, builder);
}

void jsonString(const FolderTree& tree, std::uint32_t root,
                const std::function<void(std::string_view)>& sink) {
    std::string buffer;
    // The spare room lets the text run past the piece size before drain() empties the buffer,
    // usually without a reallocation.
    buffer.reserve(jsonPieceBytes + 64 * 1024);
    JsonWriter writer(buffer);
    const auto drain = [&] {
        // The sink must use or copy the text before it returns, since the buffer is cleared right
        // after.
        if (buffer.size() >= jsonPieceBytes) {
            sink(buffer);
            buffer.clear();
        }
    };

    // Opens a folder's object and writes everything up to its Folders
    // members; returns the first child folder.
    const auto begin = [&](std::uint32_t index) {
        const Folder& folder = tree.folders[index];
        writer.beginObject();
        writer.key("Name");
        writer.string(tree.name(folder.Name));
        writer.key("Files");
        writer.beginArray();
        for (std::uint32_t f = folder.Files.first; f != noRecord; f = tree.files[f].next) {
            writer.beginObject();
            writer.key("Name");
            writer.string(tree.name(tree.files[f].Name));
            writer.endObject();
            drain();
        }
        writer.endArray();
        writer.key("Folders");
        writer.beginObject();
        return folder.Folders.first;
    };

    // The open folders, each with the next child still to write.
    std::vector<std::uint32_t> pending{begin(root)};
    while (!pending.empty()) {
        // The back is the next child to write at the innermost open level; noRecord means that the
        // level is finished and its two objects can be closed.
        const std::uint32_t child = pending.back();
        if (child == noRecord) {
            writer.endObject();  // Folders
            writer.endObject();  // the folder
            pending.pop_back();
            drain();
            continue;
        }
        // The sibling is noted before the child is opened. With children A and B, the stack goes
        // from [A] to [B, first child of A], so B follows once A is closed.
        pending.back() = tree.folders[child].next;
        writer.key(tree.name(tree.folders[child].Name));
        pending.push_back(begin(child));
    }
    // What is left after the last drain() is shorter than a full piece.
    if (!buffer.empty()) sink(buffer);
}

}  // namespace held
