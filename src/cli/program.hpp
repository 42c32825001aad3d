#pragma once

// The whole program once its standard descriptors are occupied and
// ErrorLogger is set up (see main.cpp): reads the switches, runs the mode
// they choose and returns the exit status. With `outputForwarded`, standard
// output is a launcher's forwarding of it (MPI's launchers give a
// pseudo-terminal that stands for wherever their own output goes) and is
// taken as no terminal.
int runProgram(int argc, char** argv, bool outputForwarded = false);
