#pragma once

// Shell commands, for the checking tools a test relies on (a JSON checker,
// python3) rather than the program under test.

#include <string>
#include <string_view>

namespace e2e {

// `text` as one word of a shell command.
std::string shellQuote(std::string_view text);

struct CommandResult {
    int exitCode = -1;  // -1 unless the command exited normally
    std::string out;
};

// Runs a shell command, capturing its standard output; standard error is
// left to the test's own.
CommandResult shell(const std::string& command);

// Whether a program of this name can be found on the search path.
bool haveTool(const std::string& name);

}  // namespace e2e
