#pragma once

// The end of a job by its launcher, as rank 0 meets it. When a rank dies,
// mpirun (Open MPI 4.1, as Debian ships it) ends every other rank with
// SIGTERM, and SIGKILL a second later; with `-q` nothing else tells the
// user why the run stopped. Rank 0 takes that SIGTERM on a thread of its
// own and writes one error line before it dies of it as before, the new
// output.json's unfinished version removed (out/signal_cleanup.hpp).
//
// The calls below are the main thread's unless they say otherwise.

// main, before MPI starts any thread: SIGTERM blocked in the calling
// thread, and so in every thread started from now on.
void holdTermination();

// main, once this process is known not to be rank 0 of several: SIGTERM
// let through to the calling thread again (it dies of it as freshtree
// does).
void releaseTermination();

// Rank 0 of several, before the walk starts: the thread that takes
// SIGTERM. Until endOfRun(), it writes the error line first, at once and
// whatever the main thread is doing (in a write to a full pipe, a wait for
// a listing, inside MPI): one write of a line made on the stack to
// standard error (Logger::immediate), never through standard output's
// Output, whose pending bytes only the main thread writes. Then it removes
// the armed file and the process dies of the signal, so nothing of
// standard output is written after the line but what the main thread had
// already handed to the kernel: standard output stays a true beginning.
// False when the thread could not be started (SIGTERM is then let through,
// as in releaseTermination).
bool watchTermination();

// Rank 0, once the run's outcome is written: a SIGTERM from now on (the
// launcher ending a job rank 0 aborts) adds no line. Any thread.
void endOfRun();
