#include "mpi/bounded_finalize.hpp"

#include <mpi.h>

#include <condition_variable>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include "base/error_logger.hpp"
#include "base/exit_status.hpp"
#include "sys/fault_injection.hpp"
#include "sys/mutex.hpp"
#include "sys/scoped_lock.hpp"

void finalizeWithin(std::chrono::milliseconds bound) {
    Mutex mutex;
    std::condition_variable finalized;  // rung once MPI_Finalize returned
    bool done = false;                  // under mutex
    std::thread watch;
    try {
        watch = std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + bound;
            const ScopedLock lock(mutex);
            // Woken (or spuriously): looks again; timed out: done or lost.
            while (!done && mutex.waitUntil(finalized, deadline)) {
            }
            if (done) return;
            ErrorLogger.line(
                {Failure{"the other ranks did not end with rank 0: one was lost at "
                         "the end of the run"}});
            writeFaultLogNow();
            std::_Exit(exitFailure);
        });
    } catch (const std::system_error&) {
        // No watch: finalized unbounded, as MPI does.
    } catch (const std::bad_alloc&) {
    }
    MPI_Finalize();
    {
        const ScopedLock lock(mutex);
        done = true;
    }
    finalized.notify_one();
    if (watch.joinable()) watch.join();
}
