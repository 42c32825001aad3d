#include "mpi/cluster.hpp"

#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error_logger.hpp"
#include "base/error_text.hpp"
#include "base/exit_status.hpp"
#include "cli/program.hpp"
#include "cli/run_state.hpp"
#include "cli/switches.hpp"
#include "list/listing.hpp"
#include "list/path.hpp"
#include "mpi/launcher_binding.hpp"
#include "mpi/launcher_end.hpp"
#include "mpi/listing_server.hpp"
#include "mpi/remote_ranks.hpp"
#include "mpi/same_tree.hpp"
#include "pool/remote_helpers.hpp"
#include "sys/environment.hpp"
#include "sys/fault_injection.hpp"
#include "sys/platform.hpp"
#include "sys/system_calls.hpp"

namespace {

// Listing threads on each helper rank, each with one request in flight.
constexpr unsigned threadsPerRank = 4;
// How long rank 0 waits for an answer before it counts the rank lost;
// FRESHTREE_MPI_ANSWER_MS replaces it (for a cluster whose file system
// may take longer over one directory), from 1 ms to a day.
constexpr std::chrono::milliseconds defaultAnswerWithin{60000};
constexpr NumberVariable answerWithinVariable{"FRESHTREE_MPI_ANSWER_MS", 1, 86'400'000};
// FRESHTREE_MPI_INTAKE_MS, a measurement's hook: how long rank 0 measures
// its intake before the walk (see RemoteRanks::measureIntake), the other
// ranks answering the repeated request from memory; 0, when unset, for
// none, at most an hour.
constexpr NumberVariable intakeProbeVariable{"FRESHTREE_MPI_INTAKE_MS", 0, 3'600'000};
// The start operand's length when there is no run (help, a bad switch, a
// setting out of range).
constexpr std::uint64_t noRun = std::numeric_limits<std::uint64_t>::max();

struct Settings {
    std::chrono::milliseconds answerWithin;
    std::chrono::milliseconds intakeProbe;
};

// Rank 0's settings from the environment, freshtree's own included; none
// after the error line of the first out of its range.
std::optional<Settings> readSettings() {
    if (!environmentInRange()) return std::nullopt;
    const std::optional<std::uint64_t> answer =
        readNumber(answerWithinVariable, static_cast<std::uint64_t>(defaultAnswerWithin.count()));
    const std::optional<std::uint64_t> intake = readNumber(intakeProbeVariable, 0);
    const NumberVariable* bad = !answer   ? &answerWithinVariable
                                : !intake ? &intakeProbeVariable
                                          : nullptr;
    if (bad != nullptr) {
        ErrorLogger.line({Failure{outOfRangeMessage(*bad)}});
        return std::nullopt;
    }
    using std::chrono::milliseconds;
    return Settings{milliseconds(static_cast<milliseconds::rep>(*answer)),
                    milliseconds(static_cast<milliseconds::rep>(*intake))};
}

// The start operand, from rank 0 to every other rank, in pieces that the
// others receive on the stack: one that cannot make room for the operand
// takes part to the end all the same (`outOfMemory` then, `operand`
// unspecified), so that rank 0 learns of it in the next collective step.
bool broadcastStart(std::string& operand, bool& run, bool& outOfMemory) {
    std::uint64_t length = run ? operand.size() : noRun;
    if (MPI_Bcast(&length, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD) != MPI_SUCCESS) return false;
    run = length != noRun;
    if (!run) return true;
    int rank = 0;
    if (MPI_Comm_rank(MPI_COMM_WORLD, &rank) != MPI_SUCCESS) return false;
    if (rank != 0) {
        try {
            operand.clear();
            operand.reserve(length);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        } catch (const std::length_error&) {
            outOfMemory = true;
        }
    }
    char piece[4096];
    for (std::uint64_t sent = 0; sent < length; sent += sizeof piece) {
        const auto size = static_cast<int>(std::min<std::uint64_t>(length - sent, sizeof piece));
        char* const into = rank == 0 ? operand.data() + sent : piece;
        if (MPI_Bcast(into, size, MPI_BYTE, 0, MPI_COMM_WORLD) != MPI_SUCCESS) return false;
        if (rank != 0 && !outOfMemory) operand.append(piece, static_cast<std::size_t>(size));
    }
    return true;
}

// Collective over MPI_COMM_WORLD, at the end of a run that lost no rank:
// rank 0 learns which of the other ranks ran out of memory (`own`, each
// rank's, into `byRank`, on rank 0 only). Rank 0 waits for the others no
// longer than `within` (false then, or when MPI failed); another rank
// until rank 0 takes part, which it does but when it ends the job.
bool gatherShortages(bool own, std::vector<char>& byRank, int ranks,
                     std::chrono::milliseconds within) {
    int rank = 0;
    if (MPI_Comm_rank(MPI_COMM_WORLD, &rank) != MPI_SUCCESS) return false;
    char mine = own ? 1 : 0;
    if (rank == 0) byRank.assign(static_cast<std::size_t>(ranks), 0);
    MPI_Request request;
    if (MPI_Igather(&mine, 1, MPI_CHAR, rank == 0 ? byRank.data() : nullptr, 1, MPI_CHAR, 0,
                    MPI_COMM_WORLD, &request) != MPI_SUCCESS) {
        return false;
    }
    if (rank != 0) return MPI_Wait(&request, MPI_STATUS_IGNORE) == MPI_SUCCESS;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        int done = 0;
        if (MPI_Test(&request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) return false;
        if (done) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The line of a rank that ran out of memory, its listings made by rank 0.
void reportShortage(int rank, const std::vector<std::string>& hosts) {
    ErrorLogger.line(
        {Failure{"rank " + std::to_string(rank) + " on " + hosts[static_cast<std::size_t>(rank)] +
                 ", whose listings rank 0 made: " + outOfMemoryText}});
}

// Appends `format` filled in to `text` (a line of the stats file).
__attribute__((format(printf, 2, 3))) void appendFormatted(std::string& text, const char* format,
                                                           ...) {
    char line[512];
    std::va_list values;
    va_start(values, format);
    const int length = std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    if (length > 0) text.append(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

// With FRESHTREE_MPI_STATS naming a file, what the other ranks answered
// during the run, how fast rank 0 took it in and what CPUs it had and used
// go there (never to the run's own streams), for measuring where a larger
// cluster stops helping and whether rank 0's helpers could take a lost
// rank's listings up.
// A link there is never followed, a pipe or device never waited on, and
// only a regular file written: rank 0 may run as root where others can
// write.
void writeStats(const RemoteRanks& remote, int ranks, const std::vector<std::string>& hosts,
                std::chrono::steady_clock::duration took, const RemoteRanks::Intake& intake) {
    const char* name = readText("FRESHTREE_MPI_STATS");
    if (name == nullptr || *name == '\0') return;
    std::string text;
    const double seconds = std::chrono::duration<double>(took).count();
    if (intake.listings > 0) {
        const double probed = std::chrono::duration<double>(intake.took).count();
        appendFormatted(text,
                        "intake from memory: %llu listings, %llu entries in %.6f s: %.0f "
                        "listings/s, %.0f entries/s\n",
                        static_cast<unsigned long long>(intake.listings),
                        static_cast<unsigned long long>(intake.entries), probed,
                        static_cast<double>(intake.listings) / probed,
                        static_cast<double>(intake.entries) / probed);
    }
    RemoteRanks::Answered all;
    for (int rank = 1; rank < ranks; ++rank) {
        const RemoteRanks::Answered one = remote.answered(rank);
        appendFormatted(text,
                        "rank %d on %s: %llu listings, %llu entries, %llu bytes; %llu withdrawn\n",
                        rank, hosts[static_cast<std::size_t>(rank)].c_str(),
                        static_cast<unsigned long long>(one.listings),
                        static_cast<unsigned long long>(one.entries),
                        static_cast<unsigned long long>(one.bytes),
                        static_cast<unsigned long long>(one.withdrawn));
        all.listings += one.listings;
        all.entries += one.entries;
        all.bytes += one.bytes;
    }
    appendFormatted(text, "rank 0: %u CPUs usable, %.6f s of CPU time\n", usableCpus(),
                    static_cast<double>(processCpuNanoseconds()) / 1e9);
    appendFormatted(text,
                    "run: %.6f s; from the other ranks %llu listings, %llu entries, %llu bytes: "
                    "%.0f entries/s\n",
                    seconds, static_cast<unsigned long long>(all.listings),
                    static_cast<unsigned long long>(all.entries),
                    static_cast<unsigned long long>(all.bytes),
                    seconds > 0 ? static_cast<double>(all.entries) / seconds : 0.0);
    Descriptor file;
    if (openAt(AT_FDCWD, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               file, 0644) != 0) {
        return;
    }
    struct stat status {};
    if (statDescriptor(file.get(), status) != 0 || !S_ISREG(status.st_mode)) return;
    // Emptied only once it is known to be a regular file.
    if (truncateFile(file.get(), 0) != 0) return;
    writeAll(file.get(), text);
}

bool broadcastVerdict(int& go) {
    return MPI_Bcast(&go, 1, MPI_INT, 0, MPI_COMM_WORLD) == MPI_SUCCESS;
}

}  // namespace

bool launched() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"}) {
        if (readText(name) != nullptr) return true;
    }
    return false;
}

int runAlone(int argc, char** argv) {
    return readSettings() ? runProgram(argc, argv, launched()) : exitUsage;
}

int runRankZero(int argc, char** argv, int ranks) {
    const std::optional<Settings> settings = readSettings();
    if (!settings) {
        // The other ranks learn that there is no run, and end.
        std::string none;
        bool run = false;
        bool unused = false;
        if (!broadcastStart(none, run, unused)) abortJob();
        return exitUsage;
    }
    bool run = false;
    std::string operand;
    bool noRoom = false;
    try {
        const SwitchParse switches = parseSwitches(argc, argv);
        run = switches.outcome == SwitchParse::Outcome::run;
        if (run) operand = startOperand(argc, argv, switches.json);
    } catch (const std::bad_alloc&) {
        // The other ranks learn that there is no run, and end.
        run = false;
        noRoom = true;
    }
    bool unused = false;
    if (!broadcastStart(operand, run, unused)) {
        ErrorLogger.line({Failure{"MPI: the start could not be sent to the other ranks"}});
        abortJob();
    }
    if (noRoom) {
        ErrorLogger.outOfMemory();
        return exitFailure;
    }
    if (!run) return runProgram(argc, argv, launched());  // the switch parser's lines

    // Rank 0's own shortage or error in its look goes through the
    // collective steps as well, so that the other ranks end with it.
    StartView own;
    try {
        own = viewStart(operand);
    } catch (const std::bad_alloc&) {
        own.outOfMemory = true;
    }
    SameTree same;
    if (!compareStarts(own, same)) {
        ErrorLogger.line({Failure{"MPI: the ranks could not compare their start directories"}});
        abortJob();
    }
    // Its own error against another rank's view: nothing to compare.
    const bool alone = own.failed && same.differing != 0;
    int go = !own.outOfMemory && same.outOfMemory == 0 && same.differing == 0 ? 1 : 0;
    if (!broadcastVerdict(go)) abortJob();
    if (own.outOfMemory) {
        ErrorLogger.outOfMemory();
        return exitFailure;
    }
    if (same.outOfMemory != 0) {
        ErrorLogger.line({Failure{"rank " + std::to_string(same.outOfMemory) + " on " +
                                  same.hosts[static_cast<std::size_t>(same.outOfMemory)] + ": " +
                                  outOfMemoryText}});
        return exitFailure;
    }
    if (alone) return runProgram(argc, argv, launched());
    if (!go) {
        ErrorLogger.line({Failure{"rank " + std::to_string(same.differing) + " on " +
                                  same.hosts[static_cast<std::size_t>(same.differing)] +
                                  " does not see the directory " + operand + " that rank 0 sees"}});
        return exitFailure;
    }

    undoDefaultBinding();
    RemoteRanks remote(ranks, threadsPerRank, settings->answerWithin);
    RemoteRanks::Intake intake;
    if (const auto lasting = settings->intakeProbe; lasting.count() > 0) {
        const std::string cleaned = cleanPath(operand);
        intake =
            remote.measureIntake(startRequest(operand, cleaned == "." ? "" : cleaned), lasting);
    }
    useRemoteHelpers(&remote);
    const auto started = std::chrono::steady_clock::now();
    int status = runProgram(argc, argv, launched());
    endOfRun();
    const auto took = std::chrono::steady_clock::now() - started;
    useRemoteHelpers(nullptr);
    remote.stop();
    writeStats(remote, ranks, same.hosts, took, intake);
    const std::vector<int> lost = remote.lost();
    if (lost.empty()) {
        std::vector<char> short_;
        if (!gatherShortages(false, short_, ranks, settings->answerWithin)) {
            ErrorLogger.line({Failure{"MPI: the other ranks did not end the run"}});
            abortJob();
        }
        bool anyShort = false;
        for (int rank = 1; rank < ranks; ++rank) {
            if (short_[static_cast<std::size_t>(rank)] == 0) continue;
            reportShortage(rank, same.hosts);
            anyShort = true;
        }
        return anyShort ? exitFailure : status;
    }
    const std::vector<int> shortOfMemory = remote.outOfMemory();
    for (const int rank : lost) {
        if (std::find(shortOfMemory.begin(), shortOfMemory.end(), rank) != shortOfMemory.end()) {
            reportShortage(rank, same.hosts);
            continue;
        }
        ErrorLogger.line({Failure{"rank " + std::to_string(rank) + " on " +
                                  same.hosts[static_cast<std::size_t>(rank)] +
                                  " stopped answering; rank 0 made its listings"}});
    }
    // A lost rank never reaches MPI_Finalize, which would wait for it.
    abortJob();
    return exitFailure;
}

void abortJob() {
    writeFaultLogNow();
    MPI_Abort(MPI_COMM_WORLD, exitFailure);
}

std::chrono::milliseconds rankWaitBound() {
    // Read again, in range since readSettings() let the run go on.
    const std::uint64_t bound =
        readNumber(answerWithinVariable, static_cast<std::uint64_t>(defaultAnswerWithin.count()))
            .value_or(static_cast<std::uint64_t>(defaultAnswerWithin.count()));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(bound));
}

void runHelperRank() {
    // Nothing here lets std::bad_alloc out: a shortage goes to rank 0, in
    // the start-up's collective steps, from the listing threads or at the
    // end, since this rank writes nothing itself.
    std::string operand;
    bool run = true;
    bool outOfMemory = false;
    if (!broadcastStart(operand, run, outOfMemory) || !run) return;
    SameTree same;
    StartView own;
    try {
        if (!outOfMemory) own = viewStart(operand);
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
    }
    own.outOfMemory = outOfMemory;
    if (!compareStarts(own, same)) return;
    int go = 0;
    if (!broadcastVerdict(go) || !go) return;
    // Every rank has rank 0's environment, and rank 0 has found it in
    // range before the start-up.
    const bool intakeProbed = readNumber(intakeProbeVariable, 0).value_or(0) > 0;
    const bool shortOfMemory =
        serveListings(threadsPerRank, own.device, same.startDevice, intakeProbed);
    std::vector<char> unused;
    gatherShortages(shortOfMemory, unused, 0, std::chrono::milliseconds(0));
}
