/*
 * Turns the arguments into a directory and a date cutoff, walks the tree into `out`, and ends with
 * a summary line built from the counts the walk gathered.
 */
#include "text_mode.hpp"

#include <unistd.h>

#include <optional>

#include "date.hpp"
#include "error_logger.hpp"
#include "exit_status.hpp"
#include "handler.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "run_state.hpp"

int runText(int argc, const char* const* argv, Output& out) {
    directory = argc > 2 ? argv[1] : ".";
    format = dateFormatLabel;
    if (argc > 2) filter = argv[2];
    const ParsedDate date = parseDate(format, filter);
    // Without a cutoff there is nothing to walk by, so this returns before anything goes to `out`.
    if (!date.cutoff) {
        ErrorLogger.print({"Format:", format});
        ErrorLogger.print({Failure{date.failure}});
        return exitUsage;
    }
    Counter counter;
    std::optional<Progress> progress;
    if (Progress::wanted(true)) progress.emplace(STDERR_FILENO, ErrorLogger);
    tree("", counter, directory, *date.cutoff, out, progress ? &*progress : nullptr);
    if (progress) progress->finish();
    out.line(summaryLine(counter.directories, counter.files));
    out.flush();
    // Read last, so lines logged during the walk count too.
    return completedRunStatus(ErrorLogger.linesWritten());
}
