/*
 * Sets up the error logger, then parses the switches, and creates the output only for a real run,
 * which goes to either the JSON or the text mode. Help and switch errors are written straight to
 * standard error.
 */
#include <unistd.h>

#include <string>

#include "error_logger.hpp"
#include "exit_status.hpp"
#include "json_mode.hpp"
#include "output.hpp"
#include "run.hpp"
#include "switches.hpp"

namespace {

// Resumes after a partial write; on an error or a zero return the rest of the text is dropped.
void writeError(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ErrorLogger = Logger(STDERR_FILENO, "ERROR: ", Logger::date | Logger::time | Logger::shortFile,
                         isatty(STDERR_FILENO) == 1);

    const SwitchParse switches = parseSwitches(argc, argv);
    // argv may be empty, in which case the usage text gets an empty program name.
    const std::string program = argc > 0 && argv[0] ? argv[0] : "";
    switch (switches.outcome) {
        case SwitchParse::Outcome::help:
            writeError(usageText(program));
            return exitSuccess;
        case SwitchParse::Outcome::error:
            writeError(switches.error + "\n" + usageText(program));
            return exitUsage;
        case SwitchParse::Outcome::run:
            break;
    }

    Output out(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1, ErrorLogger);
    ErrorLogger.beforeWrite([&out] { out.flush(); });
    if (switches.json) return runJson(argc, argv, out);
    return runText(argc, argv, out);
}
