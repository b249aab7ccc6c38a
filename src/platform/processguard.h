#pragma once
// The process's own protection of what it holds in memory (the password, the keys).
namespace qm {

// Makes the process non-dumpable (other processes of the same user can neither attach to it nor
// read its memory through /proc) and sets its core file limit to zero, soft and hard, so that a
// crash leaves no image of its memory behind. Called first thing in main. False when either step
// failed; the program goes on regardless.
bool ProtectProcessMemory();

}  // namespace qm
