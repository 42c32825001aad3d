/*
 * Runs one walk with an in-memory file as its error log and returns the entries shown, the error
 * lines and the pool's statistics. Record turns the visitor calls into text during the walk; the
 * log is read back only after walk() returns, so errors follow the entries whenever they were
 * written.
 */
#include "support/walk_record.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "base/error_logger.hpp"
#include "support/system_error.hpp"
#include "walk/walk.hpp"

namespace e2e {

namespace {

class Record final : public WalkVisitor {
public:
    void entry(std::string_view name, FileType type, bool last) override {
        text += std::string(name) + (type == FileType::directory ? "/" : "") +
                (last ? " last\n" : "\n");
    }
    void leave() override { text += "..\n"; }
    std::string text;
};

}  // namespace

RecordedWalk recordWalk(const std::string& start, const PoolPlan& plan, const ShowRule& rule) {
    const int errors = ::memfd_create("errors", MFD_CLOEXEC);
    if (errors < 0) systemError("memfd_create");
    Logger logger(errors, "", 0, false);
    Record record;
    Walker walker(logger, plan);
    walker.walk(start, rule, record);
    std::string lines;
    char buffer[4096];
    // Writing the log leaves the file offset at its end, so it is rewound before reading.
    ssize_t n;
    ::lseek(errors, 0, SEEK_SET);
    while ((n = ::read(errors, buffer, sizeof buffer)) > 0) lines.append(buffer, n);
    ::close(errors);
    return RecordedWalk{record.text + "errors:\n" + lines, walker.statistics()};
}

}  // namespace e2e
