#pragma once
// The user's keyboard as the remote session sees it: the local layout, detected from XKB the way
// FreeRDP's own clients detect it (keys still travel by scancode), and the lock keys' states.
#include <cstdint>

namespace qm::rdp {

class LocalKeyboard {
public:
    // The Windows keyboard layout id of the local layout (e.g. 0x0407 German); US English
    // (0x0409) when it cannot be told. Reads the X server named by DISPLAY, or the locale.
    static uint32_t Layout();
    // The synchronize flags (Caps Lock, Num Lock, Scroll Lock) of the local keyboard now; 0 when
    // no X server answers.
    static uint32_t LockFlags();
};

}  // namespace qm::rdp
