#include "held_tree.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "support/json_expect.hpp"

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

// The pieces handed to jsonString's sink are about this long.
constexpr std::size_t pieceBytes = std::size_t{1} << 20;

using Identity = std::pair<dev_t, ino_t>;

void appendFile(FolderTree& tree, Folder& parent, std::string_view name) {
    File file;
    file.Name = tree.store(name);
    tree.files.push_back(file);
    const auto index = static_cast<std::uint32_t>(tree.files.size() - 1);
    if (parent.Files.last == noRecord) {
        parent.Files.first = index;
    } else {
        tree.files[parent.Files.last].next = index;
    }
    parent.Files.last = index;
}

void appendFolder(FolderTree& tree, std::uint32_t parent, std::uint32_t child) {
    Folder& folder = tree.folders[parent];
    if (folder.Folders.last == noRecord) {
        folder.Folders.first = child;
    } else {
        tree.folders[folder.Folders.last].next = child;
    }
    folder.Folders.last = child;
}

// The names in the directory at `path`, sorted byte by byte; false when it
// cannot be listed.
bool namesIn(const std::string& path, std::vector<std::string>& names) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return false;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return true;
}

std::string joined(const std::string& base, const std::string& name) {
    if (base == ".") return name;
    return base == "/" ? base + name : base + "/" + name;
}

void visit(FolderTree& tree, std::uint32_t folder, const std::string& path,
           std::set<Identity>& above, std::int64_t& directories, std::int64_t& files) {
    std::vector<std::string> names;
    if (!namesIn(path, names)) return;
    for (const std::string& name : names) {
        if (name.front() == '.') continue;
        const std::string entry = joined(path, name);
        struct stat status;
        if (::stat(entry.c_str(), &status) != 0) {
            if (::lstat(entry.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) continue;
            // A link that leads nowhere: a file.
        }
        if (!S_ISDIR(status.st_mode)) {
            appendFile(tree, tree.folders[folder], name);
            ++files;
            continue;
        }
        ++directories;
        const std::uint32_t child = newFolder(tree, name);
        appendFolder(tree, folder, child);
        const Identity identity{status.st_dev, status.st_ino};
        if (!above.insert(identity).second) continue;  // a loop: not entered
        visit(tree, child, entry, above, directories, files);
        above.erase(identity);
    }
}

}  // namespace

void walkInto(FolderTree& tree, std::uint32_t output, std::string_view base,
              std::int64_t& directories, std::int64_t& files) {
    const std::string start(base);
    struct stat status;
    if (::stat(start.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
    std::set<Identity> above{{status.st_dev, status.st_ino}};
    visit(tree, output, start, above, directories, files);
}

void jsonString(const FolderTree& tree, std::uint32_t root,
                const std::function<void(std::string_view)>& sink) {
    JsonLayout layout;
    std::string compact;
    std::string out;
    const auto add = [&](std::string_view text) {
        compact.assign(text);
        layout.add(compact, out);
        if (out.size() >= pieceBytes) {
            sink(out);
            out.clear();
        }
    };

    // Opens a folder's object and writes everything up to its Folders
    // members; returns the first child folder.
    const auto begin = [&](std::uint32_t index) {
        const Folder& folder = tree.folders[index];
        add("{\"Name\":" + e2e::jsonQuoted(tree.name(folder.Name)) + ",\"Files\":[");
        for (std::uint32_t f = folder.Files.first; f != noRecord; f = tree.files[f].next) {
            add(std::string(f == folder.Files.first ? "" : ",") +
                "{\"Name\":" + e2e::jsonQuoted(tree.name(tree.files[f].Name)) + "}");
        }
        add("],\"Folders\":{");
        return folder.Folders.first;
    };

    // The open folders, each with the next child still to write.
    std::vector<std::uint32_t> pending{begin(root)};
    std::vector<bool> written{false};  // whether a child of each was written
    while (!pending.empty()) {
        const std::uint32_t child = pending.back();
        if (child == noRecord) {
            add("}}");  // its Folders, then the folder
            pending.pop_back();
            written.pop_back();
            continue;
        }
        pending.back() = tree.folders[child].next;
        add(std::string(written.back() ? "," : "") +
            e2e::jsonQuoted(tree.name(tree.folders[child].Name)) + ":");
        written.back() = true;
        pending.push_back(begin(child));
        written.push_back(false);
    }
    if (!out.empty()) sink(out);
}

}  // namespace held
