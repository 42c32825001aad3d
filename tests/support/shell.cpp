/*
 * Runs commands through popen, which hands the text to the shell, so outside text has to pass
 * through shellQuote first.
 */
#include "support/shell.hpp"

#include <sys/wait.h>

#include <cstdio>

#include "support/system_error.hpp"

namespace e2e {

std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

CommandResult shell(const std::string& command) {
    CommandResult result;
    // The "e" sets close-on-exec on the pipe.
    FILE* pipe = ::popen(command.c_str(), "re");
    if (!pipe) systemError("popen");
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    // Called after end of file, so the command cannot be stuck on a full pipe.
    const int status = ::pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

bool haveTool(const std::string& name) {
    return shell("command -v " + shellQuote(name) + " >/dev/null 2>&1").exitCode == 0;
}

}  // namespace e2e
