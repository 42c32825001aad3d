#include "cli/json_mode.hpp"

#include <unistd.h>

#include <optional>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "cli/run_state.hpp"
#include "out/document_file.hpp"
#include "out/handler.hpp"
#include "out/jsonhandler.hpp"
#include "out/output.hpp"
#include "out/progress.hpp"

int runJson(int argc, const char* const* argv, Output& out) {
    directory = startOperand(argc, argv, true);

    // The document goes to a hidden file beside output.json while the walk
    // goes on, and takes its place once the walk is done; the walk never
    // lists the hidden file, and output.json changes only at the end.
    DocumentFile file("output.json");
    Counter counter;
    std::optional<Progress> progress;
    if (Progress::wanted(false)) progress.emplace(STDERR_FILENO, ErrorLogger);
    jsontree(
        directory, counter, [&](std::string_view piece) { file.write(piece); },
        progress ? &*progress : nullptr);
    // Erased before the document's own error lines and the summary.
    if (progress) progress->finish();
    file.commit(ErrorLogger);

    out.line(summaryLine(counter.directories, counter.files));
    out.flush();
    return completedRunStatus(ErrorLogger.linesWritten());
}
