#pragma once

#include <chrono>

// MPI_Finalize on rank 0 of several. Open MPI's waits for every rank to
// reach its own (a fence of the launcher's), and a rank stopped or hung at
// the end of the run never does: rank 0 would wait for ever, its outcome
// already written.

// Rank 0's main thread, once the run's outcome is written and every
// other thread of the program's own has ended: MPI_Finalize, and returns
// when it does within `bound`. Otherwise, from a thread of its own, one
// error line and the process ends with status 1 at once, without MPI (the
// launcher ends the other ranks, a process having left before its
// finalize). Nothing is left to write by then: the document is in place or
// was never begun.
void finalizeWithin(std::chrono::milliseconds bound);
