#include "cli/run_state.hpp"

#include "sys/system_calls.hpp"

std::string directory;
std::string filter;
std::string format;
// Constant-initialised, so that it is set before any initialiser that
// runs before main may change it.
std::int64_t (*progressClock)() = monotonicMilliseconds;

const char* startOperand(int argc, const char* const* argv, bool json) {
    if (argc <= 2) return ".";
    return json ? argv[2] : argv[1];
}

std::string summaryLine(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}
