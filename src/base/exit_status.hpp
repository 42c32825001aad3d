#pragma once

#include <cstdint>

// The process's exit statuses.
enum ExitStatus : int {
    // The run completed and wrote no error line; also a request for help.
    exitSuccess = 0,
    // The run completed but wrote at least one error line (the listing or
    // the document is incomplete), or it ended on a fatal error.
    exitFailure = 1,
    // The command line was wrong: a switch error or a date that does not
    // parse; or a setting from the environment is out of its range.
    exitUsage = 2,
};

// The status of a run that completed after writing `errorLines` error lines.
inline ExitStatus completedRunStatus(std::int64_t errorLines) {
    return errorLines > 0 ? exitFailure : exitSuccess;
}
