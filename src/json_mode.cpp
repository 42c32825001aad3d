#include "json_mode.hpp"

#include "document_file.hpp"
#include "error_logger.hpp"
#include "exit_status.hpp"
#include "handler.hpp"
#include "jsonhandler.hpp"
#include "output.hpp"
#include "run.hpp"

int runJson(int argc, const char* const* argv, Output& out) {
    directory = argc > 2 ? argv[2] : ".";

    // The document goes to a hidden file beside output.json while the walk
    // goes on, and takes its place once the walk is done; the walk never
    // lists the hidden file, and output.json changes only at the end.
    DocumentFile file("output.json");
    Counter counter;
    jsontree(directory, counter, [&](std::string_view piece) { file.write(piece); });
    file.commit(ErrorLogger);

    out.line(summaryLine(counter.directories, counter.files));
    out.flush();
    return ErrorLogger.linesWritten() > 0 ? exitFailure : exitSuccess;
}
