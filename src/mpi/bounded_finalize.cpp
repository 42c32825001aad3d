#include "mpi/bounded_finalize.hpp"

#include <mpi.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"

void finalizeWithin(std::chrono::milliseconds bound) {
    std::mutex mutex;
    std::condition_variable finalized;  // rung once MPI_Finalize returned
    bool done = false;
    std::thread watch;
    try {
        watch = std::thread([&] {
            std::unique_lock lock(mutex);
            if (finalized.wait_for(lock, bound, [&] { return done; })) return;
            ErrorLogger.line(
                {Failure{"the other ranks did not end with rank 0: one was lost at "
                         "the end of the run"}});
            std::_Exit(exitFailure);
        });
    } catch (const std::system_error&) {
        // No watch: finalized unbounded, as MPI does.
    } catch (const std::bad_alloc&) {
    }
    MPI_Finalize();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    finalized.notify_one();
    if (watch.joinable()) watch.join();
}
