#include "cli/run_state.hpp"

std::string directory;
std::string filter;
std::string format;

std::string summaryLine(long long directories, long long files) {
    return std::to_string(directories) + " directories, " + std::to_string(files) + " files\n";
}
