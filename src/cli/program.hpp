#pragma once

// The whole program once its standard descriptors are occupied and
// ErrorLogger is set up (see main.cpp): reads the switches, runs the mode
// they choose and returns the exit status.
int runProgram(int argc, char** argv);
