#pragma once
// The command line: the terminal-only switches, answered before any window or display is
// touched, and the look-up of the sign-in window's switches.
#include <QString>
#include <QStringList>

// Handles --help and --version: prints to stdout and returns true when the program should exit.
bool HandleTerminalSwitches(int argc, char** argv);

// The switch that lets the program run as root (build machines and tests).
inline constexpr const char* kAllowRootSwitch = "--allow-root";

// True when the program runs as root without --allow-root; then it has printed why it stops.
// A desktop program that talks to a remote computer, saves the files that computer names and opens
// web pages should run as the user who sits at it.
bool RefuseRoot(int argc, char** argv);

// True when Arguments (the program's own name first, then its arguments) hold the switch Name:
// an argument that is "-" or "/" followed by Name in any case, and nothing else.
bool FindCmdLineSwitch(const QStringList& Arguments, const QString& Name);
