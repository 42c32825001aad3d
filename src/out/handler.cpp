/*
 * Turns the events of a walk into indented text lines. The walker calls the visitor for each name
 * shown and again on leaving a directory, and the prefix kept between those calls carries the
 * indentation. With progress wanted, another visitor wraps this one.
 */
#include "out/handler.hpp"

#include <string>
#include <vector>

#include "base/error_logger.hpp"
#include "base/terminal_safe.hpp"
#include "out/output.hpp"
#include "out/progress.hpp"
#include "walk/walk.hpp"

namespace {

constexpr std::string_view branch = "├── ";
constexpr std::string_view lastBranch = "└── ";
constexpr std::string_view pipe = "│   ";
constexpr std::string_view blank = "    ";

class TextTree final : public WalkVisitor {
public:
    TextTree(std::string_view prefix, Counter& counter, Output& out)
        : prefix_(prefix), counter_(counter), out_(out) {}

    void entry(std::string_view name, FileType type, bool last) override {
        counter_.isDir(type);
        line_.assign(prefix_);
        line_.append(last ? lastBranch : branch);
        appendShown(line_, name, out_.terminal());
        line_.push_back('\n');
        out_.line(line_);
        if (type == FileType::directory) {
            // Saves the length before this level is added, in bytes and not columns, as the
            // connectors are UTF-8. Starting from an empty prefix, 0 is saved.
            levels_.push_back(prefix_.size());
            prefix_.append(last ? blank : pipe);
        }
    }

    void leave() override {
        // Cuts the prefix back to what the directory's siblings need; each call must match an
        // earlier directory entry, since back() needs a non-empty stack.
        prefix_.resize(levels_.back());
        levels_.pop_back();
    }

private:
    std::string prefix_;
    std::vector<std::size_t> levels_;
    Counter& counter_;
    Output& out_;
    std::string line_;
};

}  // namespace

void tree(std::string_view prefix, Counter& counter, std::string_view base, Instant t, Output& out,
          Progress* progress) {
    TextTree text(prefix, counter, out);
    Walker walker(ErrorLogger);
    if (progress) {
        ProgressVisitor watched(text, *progress, base);
        walker.walk(base, ShowRule{t}, watched);
    } else {
        walker.walk(base, ShowRule{t}, text);
    }
}
