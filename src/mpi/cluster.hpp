#pragma once

#include <chrono>

// A run over several ranks (see doc/cluster.md), once MPI is initialised
// with MPI_THREAD_MULTIPLE and errors returned. Every rank takes part in
// the start-up: rank 0 sends out the start operand, and every rank lists
// the start to check that it sees what rank 0 sees.

// Whether this process was started by an MPI launcher (mpirun, or a
// batch system's), which forwards rank 0's standard output from a
// pseudo-terminal of its own: it is then no terminal of the user's, and
// the run gives the bytes freshtree gives into a file or a pipe.
bool launched();

// The one rank of a run on one: the program as freshtree runs it, once
// the settings from the environment are found in range (else status 2).
int runAlone(int argc, char** argv);

// Rank 0: the program as freshtree runs it, its listings made ahead also
// by the other ranks' listing threads; the only rank that writes. Returns
// the exit status; when a rank was lost during the run, ends the whole
// job with status 1 instead, after its error line. A setting from the
// environment out of its range ends the run before the start-up, on every
// rank, after its error line: status 2. When rank 0 cannot see the start
// itself (its own look met an error) and another rank sees it otherwise,
// the other ranks end and rank 0 runs the program alone, which meets the
// error again and reports it, or not, as freshtree does.
int runRankZero(int argc, char** argv, int ranks);

// Every other rank: lists what rank 0 asks for until it says stop.
void runHelperRank();

// Ends every rank of the job with status 1 (MPI_Abort): for a rank that
// cannot end with the others, as one may be waiting on it. Writes the fault
// hook's exit log first, which MPI_Abort's end would skip.
void abortJob();

// How long rank 0 waits on another rank (see RemoteRanks) before it counts
// it lost. Any thread.
std::chrono::milliseconds rankWaitBound();
