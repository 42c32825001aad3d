/*
 * Parses the date operand before anything is walked, so a bad date ends the run with a usage
 * status and no tree. Otherwise one walk prints the entries and fills the counter, from which the
 * summary line is built last.
 */
#include "run.hpp"

#include <unistd.h>

#include <optional>

#include "date.hpp"
#include "error_logger.hpp"
#include "exit_status.hpp"
#include "handler.hpp"
#include "output.hpp"
#include "progress.hpp"

std::string directory;
std::string filter;
std::string format;

std::string summaryLine(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}

int runText(int argc, const char* const* argv, Output& out) {
    directory = argc > 2 ? argv[1] : ".";
    format = dateFormatLabel;
    if (argc > 2) filter = argv[2];
    const ParsedDate date = parseDate(format, filter);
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
    // Logged errors do not hold back the summary; they only turn the status into a failure,
    // counted after the flush.
    return ErrorLogger.linesWritten() > 0 ? exitFailure : exitSuccess;
}
