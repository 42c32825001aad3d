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

    // The document goes to a new file while the walk goes on (unnamed where
    // the system allows, else under a hidden name, so the walk never lists
    // it) and takes output.json's place once the walk is done: output.json
    // changes only at the end (out/document_file.hpp says how).
    DocumentFile file("output.json");
    Counter counter;
    std::optional<Progress> progress;
    if (Progress::wanted(false)) progress.emplace(STDERR_FILENO, ErrorLogger, progressClock);
    jsontree(
        directory, counter, [&](std::string_view piece) { file.write(piece); },
        progress ? &*progress : nullptr);
    // Erased before the document's own error lines and the summary.
    if (progress) progress->finish();
    // Made before the commit, so that nothing after a stored document can
    // fail to allocate and leave it unreported.
    const std::string summary = summaryLine(counter.directories, counter.files);
    out.reserve();
    file.commit(ErrorLogger);

    out.line(summary);
    out.flush();
    return completedRunStatus(ErrorLogger.linesWritten());
}
