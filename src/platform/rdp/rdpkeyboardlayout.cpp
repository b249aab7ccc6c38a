// The local keyboard layout from FreeRDP's detection (the session side of the control).
#include <freerdp/locale/keyboard.h>
#include <freerdp/locale/locale.h>

#include <QtGlobal>

#include <mutex>

#include "rdpkeyboard.h"

namespace qm::rdp {

namespace {
constexpr uint32_t kUsEnglish = 0x0409;
}

uint32_t LocalKeyboard::Layout()
{
    // The library's detection keeps tables of its own: one caller at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    DWORD id = 0;
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        id = freerdp_keyboard_init(0);  // XKB first, then the locale
    else
        freerdp_detect_keyboard_layout_from_system_locale(&id);
    return id != 0 ? uint32_t(id) : kUsEnglish;
}

}  // namespace qm::rdp
