#include <mpi.h>

#include <new>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "mpi/bounded_finalize.hpp"
#include "mpi/cluster.hpp"
#include "mpi/launcher_end.hpp"
#include "sys/standard_streams.hpp"

int main(int argc, char** argv) {
    // Before anything is opened, MPI's own files included: no file may take
    // the number of a closed standard stream.
    if (!occupyStandardDescriptors()) return exitFailure;
    holdTermination();  // before MPI's threads start: see launcher_end.hpp
    int provided = MPI_THREAD_SINGLE;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided) != MPI_SUCCESS) {
        ErrorLogger = Logger::standardError();
        ErrorLogger.line({Failure{"MPI could not be initialised"}});
        return exitFailure;
    }
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    // Only rank 0 writes.
    if (rank == 0) ErrorLogger = Logger::standardError();
    if (rank != 0 || ranks == 1) {
        releaseTermination();
    } else {
        watchTermination();
    }
    int status = exitSuccess;
    try {
        if (ranks == 1) {
            status = runAlone(argc, argv);
        } else if (provided < MPI_THREAD_MULTIPLE) {
            if (rank == 0) ErrorLogger.line({Failure{"MPI offers no MPI_THREAD_MULTIPLE"}});
            status = exitFailure;
        } else if (rank == 0) {
            status = runRankZero(argc, argv, ranks);
        } else {
            runHelperRank();  // tells rank 0 of its own shortages
        }
    } catch (const std::bad_alloc&) {
        // Rank 0's, outside the walk (which reports its own): the other
        // ranks may be waiting in a collective step that will not come.
        ErrorLogger.outOfMemory();
        if (ranks > 1) abortJob();
        status = exitFailure;
    }
    // The other ranks' finalize waits for rank 0's, which ends in time or
    // leaves the job to the launcher to end.
    if (rank == 0 && ranks > 1) {
        finalizeWithin(rankWaitBound());
    } else {
        MPI_Finalize();
    }
    return rank == 0 ? status : exitSuccess;
}
