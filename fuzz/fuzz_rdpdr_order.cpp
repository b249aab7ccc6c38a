// The device redirection channel's messages from the server, in chunks, through the order keeper.
// fuzz-libs: qm_rdp
#include <cstddef>
#include <cstdint>

#include "platform/rdp/rdpdrorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qm::rdp::RdpdrOrder order;
    // Each chunk: one byte of flags, one byte of length, then that many bytes.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint32_t flags = data[at] & 0x03;
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        for (auto& m : order.Chunk(data + at, length, uint32_t(length * 3), flags)) (void)m.size();
        at += length;
    }
    return 0;
}
