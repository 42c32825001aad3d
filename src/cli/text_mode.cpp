/*
 * Settles the date before anything is walked, so a bad one ends the run with two logged lines and
 * no listing. Otherwise the walk fills the counter that the summary line then reads.
 */
#include "cli/text_mode.hpp"

#include <unistd.h>

#include <optional>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "cli/date.hpp"
#include "cli/run_state.hpp"
#include "out/handler.hpp"
#include "out/output.hpp"
#include "out/progress.hpp"

int runText(int argc, const char* const* argv, Output& out) {
    directory = startOperand(argc, argv, false);
    format = dateFormatLabel;
    // Without a date operand, filter keeps the value it had before the call.
    if (argc > 2) filter = argv[2];
    const ParsedDate date = parseDate(format, filter);
    if (!date.cutoff) {
        ErrorLogger.print({"Format:", format});
        ErrorLogger.print({Failure{date.failure}});
        return exitUsage;
    }
    Counter counter;
    std::optional<Progress> progress;
    if (Progress::wanted(true)) progress.emplace(STDERR_FILENO, ErrorLogger, progressClock);
    tree("", counter, directory, *date.cutoff, out, progress ? &*progress : nullptr);
    if (progress) progress->finish();
    out.line(summaryLine(counter.directories, counter.files));
    out.flush();
    // Read last, so that lines logged during the walk count.
    return completedRunStatus(ErrorLogger.linesWritten());
}
