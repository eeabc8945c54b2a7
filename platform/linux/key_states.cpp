// Key states from the X server's key map (XQueryKeymap): a virtual-key code is down when a
// pressed key carries one of its keysyms; the console key is found by position instead.
// One read asks for the key map once, whatever the number of keys asked about.
#include "calvora/platform/key_states.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "calvora/platform/desktop_windows.h"

namespace calvora::platform {

namespace {

constexpr int TILDE_EVDEV_KEYCODE = 49;  // evdev TLDE, the usual answer when XKB says nothing

// The keysyms a virtual-key code stands for; a fixed array, as the poll runs many times a second.
struct KeySyms {
    KeySym sym[3] = {};
    int count = 0;
};

KeySyms syms(std::initializer_list<KeySym> list) {
    KeySyms k;
    for (KeySym s : list) k.sym[k.count++] = s;
    return k;
}

KeySyms keysyms_for(int vk) {
    if (vk >= 'A' && vk <= 'Z') return syms({static_cast<KeySym>(XK_a + (vk - 'A')), static_cast<KeySym>(XK_A + (vk - 'A'))});
    if (vk >= '0' && vk <= '9') return syms({static_cast<KeySym>(XK_0 + (vk - '0'))});
    if (vk >= 96 && vk <= 105) return syms({static_cast<KeySym>(XK_KP_0 + (vk - 96))});
    if (vk >= 112 && vk <= 135) return syms({static_cast<KeySym>(XK_F1 + (vk - 112))});
    switch (vk) {
        case 8: return syms({XK_BackSpace});
        case 9: return syms({XK_Tab, XK_ISO_Left_Tab});
        case 13: return syms({XK_Return, XK_KP_Enter});
        case VK_SHIFT: return syms({XK_Shift_L, XK_Shift_R});
        case VK_CONTROL: return syms({XK_Control_L, XK_Control_R});
        case VK_MENU: return syms({XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift});
        case 19: return syms({XK_Pause});
        case 20: return syms({XK_Caps_Lock});
        case 27: return syms({XK_Escape});
        case 32: return syms({XK_space});
        case 33: return syms({XK_Prior});
        case 34: return syms({XK_Next});
        case 35: return syms({XK_End});
        case 36: return syms({XK_Home});
        case 37: return syms({XK_Left});
        case 38: return syms({XK_Up});
        case 39: return syms({XK_Right});
        case 40: return syms({XK_Down});
        case VK_INSERT: return syms({XK_Insert});
        case 46: return syms({XK_Delete});
        case VK_LSHIFT: return syms({XK_Shift_L});
        case VK_RSHIFT: return syms({XK_Shift_R});
        case VK_LCONTROL: return syms({XK_Control_L});
        case VK_RCONTROL: return syms({XK_Control_R});
        case 164: return syms({XK_Alt_L});
        case 165: return syms({XK_Alt_R, XK_ISO_Level3_Shift});
        default: return {};
    }
}

// The keycode XKB names TLDE (the key left of 1), whatever symbol the layout puts on it.
int console_keycode(Display* d) {
    int keycode = TILDE_EVDEV_KEYCODE;
    XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
    if (!desc) return keycode;
    if (XkbGetNames(d, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
        for (int k = desc->min_key_code; k <= desc->max_key_code; ++k) {
            if (std::strncmp(desc->names->keys[k].name, "TLDE", XkbKeyNameLength) == 0) {
                keycode = k;
                break;
            }
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    return keycode;
}

bool pressed(const char keys[32], int keycode) {
    return keycode >= 0 && keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// The server's key map, asked for again only when it may have changed. The connection
// selects raw key press and release notices (XInput 2) on the root window; they are only used
// to know that the map must be read afresh, never to rebuild it. While no key changes, a read
// costs no round trip to the server (the poll asks 16 times a second for its whole life).
// Without XInput 2 the map is read every time.
struct KeyMapCache {
    unsigned long connection = 0;  // serial of the connection the notices were selected on
    bool notices = false;
    bool valid = false;
    char keys[32] = {};
};

KeyMapCache& key_map_cache() {
    static KeyMapCache cache;  // used under the connection's lock only
    return cache;
}

void select_key_notices(Display* d, KeyMapCache& cache) {
    cache = KeyMapCache{};
    cache.connection = detail::g_connection_serial;
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return;
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    cache.notices = XISelectEvents(d, DefaultRootWindow(d), &mask, 1) == Success;
}

const char* current_key_map(Display* d) {
    KeyMapCache& cache = key_map_cache();
    if (cache.connection != detail::g_connection_serial) select_key_notices(d, cache);
    if (cache.notices) detail::take_in_events(d, true);
    if (!cache.notices || !cache.valid || detail::g_key_events_seen) {
        // Notices that come in while this reply is awaited are kept for the next read, which
        // then asks again: a change is never missed, at worst read twice.
        detail::g_key_events_seen = false;
        XQueryKeymap(d, cache.keys);
        cache.valid = true;
    }
    return cache.keys;
}

// One look at the key map for all keys. Only when some key is held are the symbols of the
// held keys fetched (in one request).
void keys_down(Display* d, std::span<const int> vks, std::span<bool> down) {
    for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) down[i] = false;
    const char* keys = current_key_map(d);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int first = -1, last = -1;
    for (int kc = min_code; kc <= max_code; ++kc) {
        if (!pressed(keys, kc)) continue;
        if (first < 0) first = kc;
        last = kc;
    }
    if (first < 0) return;
    int per_code = 0;
    KeySym* map = nullptr;  // fetched on the first code that needs it
    for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) {
        if (vks[i] == VK_OEM_3) {
            down[i] = pressed(keys, console_keycode(d));
            continue;
        }
        const KeySyms wanted = keysyms_for(vks[i]);
        if (wanted.count == 0) continue;
        if (!map) {
            map = XGetKeyboardMapping(d, static_cast<KeyCode>(first), last - first + 1, &per_code);
            if (!map) return;
        }
        // Every group and level of the key: a letter stays that letter on any layout that has it.
        for (int kc = first; kc <= last && !down[i]; ++kc) {
            if (!pressed(keys, kc)) continue;
            const KeySym* of_key = map + static_cast<std::ptrdiff_t>(kc - first) * per_code;
            for (int j = 0; j < per_code && !down[i]; ++j) {
                for (int w = 0; w < wanted.count; ++w) down[i] = down[i] || of_key[j] == wanted.sym[w];
            }
        }
    }
    if (map) XFree(map);
}

}  // namespace

void read_keys_down(std::span<const int> vks, std::span<bool> down) {
    for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) down[i] = false;
    // Every request here has a reply, so the connection is in step without a final XSync.
    detail::with_x_connection([&](void* d) { keys_down(static_cast<Display*>(d), vks, down); }, false);
}

bool is_key_down(int vk) {
    const int one[1] = {vk};
    bool down[1] = {false};
    read_keys_down(one, down);
    return down[0];
}

}  // namespace calvora::platform
