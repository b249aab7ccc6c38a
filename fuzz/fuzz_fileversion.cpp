// fuzz-libs: qm_platform
// The version reader parses files it did not make: any bytes must give a record or 0.0.0.0.
#include <cstddef>
#include <cstdint>

#include "platform/fileversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TFileVersionNumbers v;
    if (!qm::FindElfVersionNote(data, size, v) && (v.Major | v.Minor | v.Release | v.Build) != 0)
        __builtin_trap();
    return 0;
}
