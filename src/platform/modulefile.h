#pragma once
// Where the program's modules (libraries of ours loaded at their first use) are found.
#include <QString>

namespace qm {

// The path of the module `fileName`: in <prefix>/lib/quillmere-desktop/ for an installed program
// in <prefix>/bin, and in the same layout inside the build tree.
QString ModuleFile(const char* fileName);

}  // namespace qm
