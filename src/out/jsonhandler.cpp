#include "out/jsonhandler.hpp"

#include <string>
#include <vector>

#include "base/error_logger.hpp"
#include "out/json_writer.hpp"
#include "out/progress.hpp"
#include "walk/counter.hpp"
#include "walk/walk.hpp"

namespace {

// Writes each folder as the walk reaches it: its Name when it is entered,
// its Files as soon as its listing arrives, its child folders as they are
// walked, and the closing brackets when the walk leaves it.
class JsonStream final : public WalkVisitor {
public:
    JsonStream(std::string_view rootName, Counter& counter,
               const std::function<void(std::string_view)>& sink)
        : counter_(counter), sink_(sink), writer_(buffer_) {
        buffer_.reserve(jsonPieceBytes + 64 * 1024);
        beginFolder(rootName);
    }

    void contents(const ListedEntries& entries) override {
        writer_.key("Files");
        writer_.beginArray();
        entries.forEach([this](std::string_view name, FileType type) {
            if (type == FileType::directory) return;
            writer_.beginObject();
            writer_.key("Name");
            writer_.string(name);
            writer_.endObject();
            drain();
        });
        writer_.endArray();
        writer_.key("Folders");
        writer_.beginObject();
        listed_.back() = true;
    }

    void entry(std::string_view name, FileType type, bool) override {
        counter_.isDir(type);
        if (type != FileType::directory) return;  // written with its folder's listing
        writer_.key(name);
        beginFolder(name);
    }

    void leave() override { endFolder(); }

    // Closes the root and hands over what is left.
    void finish() {
        endFolder();
        if (!buffer_.empty()) sink_(buffer_);
        buffer_.clear();
    }

private:
    void beginFolder(std::string_view name) {
        writer_.beginObject();
        writer_.key("Name");
        writer_.string(name);
        listed_.push_back(false);
    }

    void endFolder() {
        if (!listed_.back()) {
            // Not listed (it could not be opened, or it is a loop): empty.
            writer_.key("Files");
            writer_.beginArray();
            writer_.endArray();
            writer_.key("Folders");
            writer_.beginObject();
        }
        writer_.endObject();  // Folders
        writer_.endObject();  // the folder
        listed_.pop_back();
        drain();
    }

    void drain() {
        if (buffer_.size() < jsonPieceBytes) return;
        sink_(buffer_);
        buffer_.clear();
    }

    Counter& counter_;
    const std::function<void(std::string_view)>& sink_;
    std::string buffer_;
    JsonWriter writer_;
    std::vector<bool> listed_;  // per open folder: its Files have been written
};

}  // namespace

void jsontree(std::string_view base, Counter& counter,
              const std::function<void(std::string_view)>& sink, Progress* progress) {
    JsonStream stream(base, counter, sink);
    Walker walker(ErrorLogger);
    if (progress) {
        ProgressVisitor watched(stream, *progress, base);
        walker.walk(base, ShowRule{}, watched);
    } else {
        walker.walk(base, ShowRule{}, stream);
    }
    stream.finish();
}
