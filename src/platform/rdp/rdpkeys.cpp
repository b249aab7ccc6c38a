#include "rdpkeys.h"

namespace qm::rdp {

uint16_t ScancodeFromEvdev(uint32_t code)
{
    // Up to KEY_KPDOT the evdev codes are the PC/AT set-1 scancodes themselves.
    if (code >= 1 && code <= 83) return uint16_t(code);
    switch (code) {
        case 85:
            return 0x76;  // KEY_ZENKAKUHANKAKU
        case 86:
            return 0x56;  // KEY_102ND
        case 87:
            return 0x57;  // KEY_F11
        case 88:
            return 0x58;  // KEY_F12
        case 89:
            return 0x73;  // KEY_RO
        case 92:
            return 0x79;  // KEY_HENKAN
        case 93:
            return 0x70;  // KEY_KATAKANAHIRAGANA
        case 94:
            return 0x7B;  // KEY_MUHENKAN
        case 96:
            return 0x1C | kExtendedKey;  // KEY_KPENTER
        case 97:
            return 0x1D | kExtendedKey;  // KEY_RIGHTCTRL
        case 98:
            return 0x35 | kExtendedKey;  // KEY_KPSLASH
        case 99:
            return 0x37 | kExtendedKey;  // KEY_SYSRQ (Print Screen)
        case 100:
            return 0x38 | kExtendedKey;  // KEY_RIGHTALT
        case 102:
            return 0x47 | kExtendedKey;  // KEY_HOME
        case 103:
            return 0x48 | kExtendedKey;  // KEY_UP
        case 104:
            return 0x49 | kExtendedKey;  // KEY_PAGEUP
        case 105:
            return 0x4B | kExtendedKey;  // KEY_LEFT
        case 106:
            return 0x4D | kExtendedKey;  // KEY_RIGHT
        case 107:
            return 0x4F | kExtendedKey;  // KEY_END
        case 108:
            return 0x50 | kExtendedKey;  // KEY_DOWN
        case 109:
            return 0x51 | kExtendedKey;  // KEY_PAGEDOWN
        case 110:
            return 0x52 | kExtendedKey;  // KEY_INSERT
        case 111:
            return 0x53 | kExtendedKey;  // KEY_DELETE
        case 113:
            return 0x20 | kExtendedKey;  // KEY_MUTE
        case 114:
            return 0x2E | kExtendedKey;  // KEY_VOLUMEDOWN
        case 115:
            return 0x30 | kExtendedKey;  // KEY_VOLUMEUP
        case 117:
            return 0x59;  // KEY_KPEQUAL
        case 121:
            return 0x7E;  // KEY_KPCOMMA
        case 124:
            return 0x7D;  // KEY_YEN
        case 125:
            return 0x5B | kExtendedKey;  // KEY_LEFTMETA
        case 126:
            return 0x5C | kExtendedKey;  // KEY_RIGHTMETA
        case 127:
            return 0x5D | kExtendedKey;  // KEY_COMPOSE (menu)
        default:
            return 0;
    }
}

}  // namespace qm::rdp
