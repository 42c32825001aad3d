#include "json_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "error_logger.hpp"
#include "error_text.hpp"
#include "exit_status.hpp"
#include "handler.hpp"
#include "jsonhandler.hpp"
#include "output.hpp"
#include "run.hpp"

namespace {

constexpr const char* documentName = "output.json";

// Stores the document as "output.json", in place: an existing file is
// truncated and keeps its mode and owner, a symbolic link is followed, a new
// file gets 0644 less the umask. Failures are reported here, once.
void writeDocument(const FolderTree& tree, std::uint32_t root) {
    int fd;
    do {
        fd = ::open(documentName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ErrorLogger.line({Failure{systemFailure("open", documentName, errno)}});
        return;
    }
    int writeError = 0;
    jsonString(tree, root, [&](std::string_view piece) {
        while (writeError == 0 && !piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeError = n < 0 ? errno : EIO;
                break;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    if (writeError != 0) {
        ErrorLogger.line({Failure{systemFailure("write", documentName, writeError)}});
        ::close(fd);
        return;
    }
    // A close can report a delayed write failure (network file systems,
    // quotas): the document is then not stored.
    if (::close(fd) != 0 && errno != EINTR) {
        ErrorLogger.line({Failure{systemFailure("close", documentName, errno)}});
    }
}

}  // namespace

int runJson(int argc, const char* const* argv, Output& out) {
    directory = argc > 2 ? argv[2] : ".";

    FolderTree tree;
    const std::uint32_t root = newFolder(tree, directory);
    Counter counter;
    jsontree(tree, root, counter, directory);
    writeDocument(tree, root);

    out.line(summaryLine(counter.directories, counter.files));
    out.flush();
    return ErrorLogger.linesWritten() > 0 ? exitFailure : exitSuccess;
}
