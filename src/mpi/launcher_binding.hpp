#pragma once

// The launcher's binding of rank 0 to CPUs. Unless told how to bind
// (--bind-to, --cpu-set and the like), mpirun (Open MPI 4.1) binds each
// rank of a job of 2 ranks or fewer to one core of its own, and of more to
// one socket. Rank 0's walk plans its helper threads from the CPUs it may
// run on, as freshtree does: bound to one core, it would have none, and
// every listing made on rank 0 (all of them, once a rank is lost) would go
// at one CPU's speed, its proxies' threads sharing that CPU besides.

// Rank 0, on its main thread before the walk starts any thread: when the
// launcher bound it by its own default, lets it (and the threads it starts
// from now on) run on every CPU its node lets it have, as freshtree started
// in its place would; a binding asked for is kept.
void undoDefaultBinding();
