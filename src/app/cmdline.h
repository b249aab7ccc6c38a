#pragma once
// Terminal-only switches, answered before any window or display is touched.

// Handles --help and --version: prints to stdout and returns true when the program should exit.
bool HandleTerminalSwitches(int argc, char** argv);
