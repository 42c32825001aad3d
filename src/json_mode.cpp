#include "json_mode.hpp"

#include "document_file.hpp"
#include "error_logger.hpp"
#include "exit_status.hpp"
#include "handler.hpp"
#include "jsonhandler.hpp"
#include "output.hpp"
#include "run.hpp"

namespace {

constexpr const char* documentName = "output.json";

// Stores the document as "output.json": the previous document stays whole
// until the new one is complete (see DocumentFile). Failures are reported
// there, once.
void writeDocument(const FolderTree& tree, std::uint32_t root) {
    DocumentFile file(documentName);
    jsonString(tree, root, [&](std::string_view piece) { file.write(piece); });
    file.commit(ErrorLogger);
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
