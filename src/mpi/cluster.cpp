#include "mpi/cluster.hpp"

#include <mpi.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "cli/program.hpp"
#include "cli/run_state.hpp"
#include "cli/switches.hpp"
#include "mpi/listing_server.hpp"
#include "mpi/remote_ranks.hpp"
#include "mpi/same_tree.hpp"
#include "walk/remote_helpers.hpp"

namespace {

// Listing threads on each helper rank, each with one request in flight.
constexpr unsigned threadsPerRank = 4;
// How long rank 0 waits for an answer before it counts the rank lost;
// FRESHTREE_MPI_ANSWER_MS replaces it (for a cluster whose file system
// may take longer over one directory).
constexpr std::chrono::milliseconds defaultAnswerWithin{60000};
// The start operand's length when there is no run (help, a bad switch).
constexpr std::uint64_t noRun = std::numeric_limits<std::uint64_t>::max();

std::chrono::milliseconds answerWithin() {
    const char* text = std::getenv("FRESHTREE_MPI_ANSWER_MS");
    if (text == nullptr || *text == '\0') return defaultAnswerWithin;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value == 0) return defaultAnswerWithin;
    return std::chrono::milliseconds(value);
}

bool broadcastStart(std::string& operand, bool& run) {
    std::uint64_t length = run ? operand.size() : noRun;
    if (MPI_Bcast(&length, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD) != MPI_SUCCESS) return false;
    run = length != noRun;
    if (!run) return true;
    if (length > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
    operand.resize(length);
    return MPI_Bcast(operand.data(), static_cast<int>(length), MPI_BYTE, 0, MPI_COMM_WORLD) ==
           MPI_SUCCESS;
}

bool broadcastVerdict(int& go) {
    return MPI_Bcast(&go, 1, MPI_INT, 0, MPI_COMM_WORLD) == MPI_SUCCESS;
}

}  // namespace

int runRankZero(int argc, char** argv, int ranks) {
    const SwitchParse switches = parseSwitches(argc, argv);
    bool run = switches.outcome == SwitchParse::Outcome::run;
    std::string operand = run ? startOperand(argc, argv, switches.json) : "";
    if (!broadcastStart(operand, run)) {
        ErrorLogger.line({Failure{"MPI: the start could not be sent to the other ranks"}});
        MPI_Abort(MPI_COMM_WORLD, exitFailure);
    }
    if (!run) return runProgram(argc, argv);  // the switch parser's lines

    SameTree same;
    if (!compareStarts(viewStart(operand), same)) {
        ErrorLogger.line({Failure{"MPI: the ranks could not compare their start directories"}});
        MPI_Abort(MPI_COMM_WORLD, exitFailure);
    }
    int go = same.differing == 0 ? 1 : 0;
    if (!broadcastVerdict(go)) MPI_Abort(MPI_COMM_WORLD, exitFailure);
    if (!go) {
        ErrorLogger.line({Failure{"rank " + std::to_string(same.differing) + " on " +
                                  same.hosts[static_cast<std::size_t>(same.differing)] +
                                  " does not see the directory " + operand + " that rank 0 sees"}});
        return exitFailure;
    }

    RemoteRanks remote(ranks, threadsPerRank, answerWithin());
    useRemoteHelpers(&remote);
    int status = runProgram(argc, argv);
    useRemoteHelpers(nullptr);
    remote.stop();
    const std::vector<int> lost = remote.lost();
    if (lost.empty()) return status;
    for (const int rank : lost) {
        ErrorLogger.line({Failure{"rank " + std::to_string(rank) + " on " +
                                  same.hosts[static_cast<std::size_t>(rank)] +
                                  " stopped answering; rank 0 made its listings"}});
    }
    // A lost rank never reaches MPI_Finalize, which would wait for it.
    MPI_Abort(MPI_COMM_WORLD, exitFailure);
    return exitFailure;
}

void runHelperRank() {
    std::string operand;
    bool run = true;
    if (!broadcastStart(operand, run) || !run) return;
    SameTree same;
    const StartView own = viewStart(operand);
    if (!compareStarts(own, same)) return;
    int go = 0;
    if (!broadcastVerdict(go) || !go) return;
    serveListings(threadsPerRank, own.device, same.startDevice);
}
