#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "cli/program.hpp"
#include "sys/standard_streams.hpp"

int main(int argc, char** argv) {
    // Before anything is opened: no file of the program's may take the
    // number of a closed standard stream.
    if (!occupyStandardDescriptors()) return exitFailure;
    // It does not allocate, so that every allocation of the run happens in
    // runProgram, where its failure becomes the error line.
    ErrorLogger = Logger::standardError();
    return runProgram(argc, argv);
}
