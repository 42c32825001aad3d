#include "cli/run_state.hpp"

#include "sys/system_calls.hpp"

std::string directory;
std::string filter;
std::string format;
// Constant-initialised, so that it is set before any initialiser that
// runs before main may change it.
std::int64_t (*progressClock)() = monotonicMilliseconds;

std::string summaryLine(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}
