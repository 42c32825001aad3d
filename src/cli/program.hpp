#pragma once

// The whole program once its standard descriptors are occupied and
// ErrorLogger is set up (see main.cpp): reads the switches, runs the mode
// they choose and returns the exit status. With `outputForwarded`, standard
// output is a launcher's forwarding of it (MPI's launchers give a
// pseudo-terminal that stands for wherever their own output goes) and is
// taken as no terminal.
int runProgram(int argc, char** argv, bool outputForwarded = false);

// Whether every environment variable the program reads holds a value it
// takes (sys/environment.hpp); false after the error line of the first
// that does not. runProgram asks it before anything else and then ends
// with status 2; freshtree-mpi's rank 0 before its start-up.
bool environmentInRange();
