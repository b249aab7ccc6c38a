// A PC keyboard with the US layout on a Wayland compositor's seat, for the tests: through the
// virtual-keyboard protocol (wlroots compositors), with the keymap and the key codes a real
// keyboard has, so the compositor's bindings act on its keys and clients see their positions.
// (wtype speaks the same protocol but numbers the keys of a keymap of its own.)
//   wl_keyboard CHORD...   types each chord, as xdotool's: "alt+Tab", "ctrl+alt+Return", "x"
//   wl_keyboard --hold     a keyboard on the seat that types nothing, until it is ended
// Exits 0 once the compositor has taken every key; 1 when it cannot, 2 on a bad chord.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <virtual-keyboard-unstable-v1-client-protocol.h>

namespace {

struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/)
{
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
        globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}

void OnGlobalRemove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

constexpr wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

uint32_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The evdev code of the key that gives `sym` at its first level, or 0.
uint32_t KeyFor(xkb_keymap* keymap, xkb_keysym_t sym)
{
    for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap); ++k) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(keymap, k, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == sym) return k - 8;
    }
    return 0;
}

// The keys of a chord, modifiers first ("alt+Tab": Alt_L, Tab); empty when a name is unknown.
std::vector<uint32_t> ChordKeys(xkb_keymap* keymap, const std::string& chord)
{
    std::vector<uint32_t> keys;
    size_t start = 0;
    while (start <= chord.size()) {
        size_t end = chord.find('+', start + 1);  // a lone "+" is the key itself
        if (end == std::string::npos) end = chord.size();
        std::string name = chord.substr(start, end - start);
        if (name == "ctrl")
            name = "Control_L";
        else if (name == "alt")
            name = "Alt_L";
        else if (name == "shift")
            name = "Shift_L";
        else if (name == "super")
            name = "Super_L";
        const xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
        const uint32_t key = sym == XKB_KEY_NoSymbol ? 0 : KeyFor(keymap, sym);
        if (key == 0) return {};
        keys.push_back(key);
        start = end + 1;
    }
    return keys;
}

class Keyboard {
public:
    Keyboard(zwp_virtual_keyboard_v1* keyboard, xkb_keymap* keymap)
        : keyboard_(keyboard), state_(xkb_state_new(keymap))
    {
    }
    ~Keyboard() { xkb_state_unref(state_); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // As a keyboard's driver reports a key: the key, then the modifiers it leaves.
    void Key(uint32_t key, bool down)
    {
        zwp_virtual_keyboard_v1_key(keyboard_, NowMs(), key,
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state_, key + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard_,
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
    }

private:
    zwp_virtual_keyboard_v1* keyboard_;
    xkb_state* state_;
};

[[nodiscard]] bool UploadKeymap(zwp_virtual_keyboard_v1* keyboard, xkb_keymap* keymap)
{
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return false;
    const size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("qm-keymap", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text, size) == ssize_t(size);
    std::free(text);
    if (written)
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    if (fd >= 0) close(fd);
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: wl_keyboard CHORD... | --hold\n");
        return 2;
    }
    const bool hold = std::strcmp(argv[1], "--hold") == 0;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "wl_keyboard: no Wayland compositor\n");
        return 1;
    }
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    if (wl_display_roundtrip(display) < 0 || !globals.seat || !globals.manager) {
        std::fprintf(stderr, "wl_keyboard: the compositor offers no virtual keyboard\n");
        return 1;
    }
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap =
        context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (!keymap) {
        std::fprintf(stderr, "wl_keyboard: no US keymap\n");
        return 1;
    }
    std::vector<std::vector<uint32_t>> chords;
    for (int i = hold ? argc : 1; i < argc; ++i) {
        chords.push_back(ChordKeys(keymap, argv[i]));
        if (chords.back().empty()) {
            std::fprintf(stderr, "wl_keyboard: unknown key in \"%s\"\n", argv[i]);
            return 2;
        }
    }
    zwp_virtual_keyboard_v1* vk =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    if (!UploadKeymap(vk, keymap) || wl_display_roundtrip(display) < 0) {
        std::fprintf(stderr, "wl_keyboard: the keymap was not taken\n");
        return 1;
    }
    if (hold) {
        while (wl_display_dispatch(display) >= 0) {
        }
        return 0;
    }
    {
        Keyboard keyboard(vk, keymap);
        for (const std::vector<uint32_t>& keys : chords) {
            for (uint32_t key : keys) keyboard.Key(key, true);
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) keyboard.Key(*it, false);
        }
    }
    const int done = wl_display_roundtrip(display);
    zwp_virtual_keyboard_v1_destroy(vk);
    wl_display_roundtrip(display);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    wl_display_disconnect(display);
    return done < 0 ? 1 : 0;
}
