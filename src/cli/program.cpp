#include "cli/program.hpp"

#include <unistd.h>

#include <new>
#include <string>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "base/terminal_safe.hpp"
#include "cli/json_mode.hpp"
#include "cli/switches.hpp"
#include "cli/text_mode.hpp"
#include "out/byte_sink.hpp"
#include "out/output.hpp"
#include "sys/fault_injection.hpp"
#include "sys/system_calls.hpp"

namespace {

// Everything the program does once standard output is set up; any
// allocation in it may fail.
int run(int argc, char** argv, Output& out) {
    if (!environmentInRange()) return exitUsage;
    const SwitchParse switches = parseSwitches(argc, argv);
    if (switches.outcome != SwitchParse::Outcome::run) {
        // The switch parser's own lines go out bare, under the same
        // terminal rule as error lines; the usage text keeps its tabs and
        // line feeds.
        const bool terminal = ErrorLogger.terminal();
        std::string program;
        appendShown(program, argc > 0 && argv[0] ? argv[0] : "", terminal);
        const std::string usage = usageText(program);
        if (switches.outcome == SwitchParse::Outcome::help) {
            ErrorLogger.bare(usage);
            return exitSuccess;
        }
        std::string text;
        appendShown(text, switches.error, terminal);
        text += '\n';
        text += usage;
        ErrorLogger.bare(text);
        return exitUsage;
    }
    return switches.json ? runJson(argc, argv, out) : runText(argc, argv, out);
}

}  // namespace

bool environmentInRange() {
    // Beside the fault hook's requests, freshtree reads only TMPDIR, a
    // directory's name that any text may be.
    const std::string fault = faultRequestError();
    if (fault.empty()) return true;
    ErrorLogger.line({Failure{fault}});
    return false;
}

int runProgram(int argc, char** argv, bool outputForwarded) {
    // Neither allocates, so that every allocation of the run happens below,
    // where its failure becomes the error line.
    DescriptorSink standardOutput(STDOUT_FILENO);
    Output out(standardOutput, !outputForwarded && isTerminal(STDOUT_FILENO), ErrorLogger);
    try {
        return run(argc, argv, out);
    } catch (const std::bad_alloc&) {
        // Whatever the run held is released by now. The lines already made
        // are true and go out before the error line (which needs no
        // memory); no summary line follows, so nothing partial reads as
        // complete.
        ErrorLogger.outOfMemory();
        return exitFailure;
    }
}
