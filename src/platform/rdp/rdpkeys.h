#pragma once
// Keys travel as scancodes: the remote keyboard layout decides what they mean, so the local
// layout never matters. Scancodes carry 0x100 for the extended (E0) keys.
#include <cstdint>

namespace qm::rdp {

constexpr uint16_t kExtendedKey = 0x100;

// From a Linux input (evdev) key code; 0 when the key has no scancode.
uint16_t ScancodeFromEvdev(uint32_t code);
// From an X11 key code of an evdev-based server (key code = evdev code + 8).
inline uint16_t ScancodeFromX11Keycode(uint32_t keycode)
{
    return keycode > 8 ? ScancodeFromEvdev(keycode - 8) : 0;
}
// From a Windows virtual-key code (the control's hot-key settings).
uint16_t ScancodeFromVirtualKey(uint32_t vk);

}  // namespace qm::rdp
