// The hot keys' scancodes from WinPR's virtual-key tables (the session side of the control).
#include <winpr/input.h>

#include "rdpkeys.h"

namespace qm::rdp {

uint16_t ScancodeFromVirtualKey(uint32_t vk)
{
    const DWORD code = GetVirtualScanCodeFromVirtualKeyCode(vk, 4);
    return uint16_t((code & 0xFF) | ((code & KBDEXT) ? kExtendedKey : 0));
}

}  // namespace qm::rdp
