#pragma once

// Faults on request, for the tests that fail every system call and every
// allocation of a run in turn (tests/faults/). Only a build configured with
// -DFRESHTREE_FAULT_INJECTION=ON has them; in any other build the hook
// below is a constant the compiler drops, and the program holds no trace of
// it. A fault build reads, once before main:
//
//   FRESHTREE_FAIL_CALL=N    the Nth system call made through the layer
//                            (system_calls.hpp, platform.hpp), counted from 1
//                            over the process and all its threads, is not
//                            made and fails with FRESHTREE_FAIL_ERRNO (a name:
//                            EIO, the default, ENOSPC, ENOMEM, EACCES, EINTR,
//                            EMFILE, ENFILE, ENOENT, EBADF, EPERM, EROFS,
//                            ELOOP, ENAMETOOLONG, EAGAIN)
//   FRESHTREE_FAIL_ALLOC=N   the Nth allocation (operator new, malloc, calloc,
//                            realloc, aligned_alloc called by the program)
//                            fails as the system's would: a null result,
//                            std::bad_alloc from operator new
//   FRESHTREE_FAULT_LOG=FILE at every exit the program makes (a return from
//                            main, exit, _exit, _Exit), one line appended:
//                            "calls=C allocations=A injected=yes|no
//                            descriptors=D exit=normal|immediate", D the
//                            descriptors open beyond 0-2 and those the
//                            process was started with; immediate: _exit or
//                            _Exit, where the kernel closes what is open
//   FRESHTREE_FAULT_TRACE=FILE  where the failed call or allocation was made
//                            (the return addresses), appended to FILE
//   FRESHTREE_FAULT_RANK=R   the two faults above made only in the process an
//                            MPI launcher gave rank R (OMPI_COMM_WORLD_RANK,
//                            PMIX_RANK or PMI_RANK; a process started
//                            without one is rank 0 of 1); the others count
//                            and log as usual. A value that is no rank of
//                            the job (not a decimal number, or not below
//                            OMPI_COMM_WORLD_SIZE) ends the process before
//                            main with one line on standard error, status 2.
//                            In a process a launcher gave a rank, the exit
//                            log's line ends " rank=R".
//
// N is a whole number from 1 to 10^12. A request set to a value it does not
// take (a number out of that range or no number, an errno name not in the
// list) is no request, and the program ends on its error line before it
// writes anything (faultRequestError).
//
// Calls that cannot fail (getpid, geteuid, umask) are not counted; nor are
// joining a thread and unmapping its stack, whose failure would leave a
// thread running on freed memory.

#include <string>

#ifdef FRESHTREE_FAULT_INJECTION
// Counts one system call; the error code it must fail with, or 0 to make it.
// Safe from any thread.
int injectedCallFault();
// The message of the error line for the first request above set to a value
// it does not take, or the empty text. Safe from any thread.
std::string faultRequestError();
// Writes the exit log's line now, as an immediate exit (once a process:
// the exit itself then writes none), for an end that runs no exit handler
// of the process: MPI_Abort, whose launcher ends every rank. Safe from any
// thread.
void writeFaultLogNow();
#else
constexpr int injectedCallFault() { return 0; }
inline std::string faultRequestError() { return {}; }
inline void writeFaultLogNow() {}
#endif
