/*
 * Turns off core files and the dumpable flag; the second step runs even when the first fails.
 */
#include "processguard.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace qm {

bool ProtectProcessMemory()
{
    const rlimit noCore{0, 0};
    const bool coreOff = ::setrlimit(RLIMIT_CORE, &noCore) == 0;
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return coreOff && notDumpable;
}

}  // namespace qm
