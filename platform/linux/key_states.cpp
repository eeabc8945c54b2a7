// Key states from the X server's key map (XQueryKeymap): a virtual-key code is down when a
// pressed key carries one of its keysyms; the console key is found by position instead.
#include "calvora/platform/key_states.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstring>
#include <vector>

#include "calvora/platform/desktop_windows.h"

namespace calvora::platform {

namespace {

constexpr int TILDE_EVDEV_KEYCODE = 49;  // evdev TLDE, the usual answer when XKB says nothing

std::vector<KeySym> keysyms_for(int vk) {
    if (vk >= 'A' && vk <= 'Z') return {static_cast<KeySym>(XK_a + (vk - 'A')), static_cast<KeySym>(XK_A + (vk - 'A'))};
    if (vk >= '0' && vk <= '9') return {static_cast<KeySym>(XK_0 + (vk - '0'))};
    if (vk >= 96 && vk <= 105) return {static_cast<KeySym>(XK_KP_0 + (vk - 96))};
    if (vk >= 112 && vk <= 135) return {static_cast<KeySym>(XK_F1 + (vk - 112))};
    switch (vk) {
        case 8: return {XK_BackSpace};
        case 9: return {XK_Tab, XK_ISO_Left_Tab};
        case 13: return {XK_Return, XK_KP_Enter};
        case VK_SHIFT: return {XK_Shift_L, XK_Shift_R};
        case VK_CONTROL: return {XK_Control_L, XK_Control_R};
        case VK_MENU: return {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift};
        case 19: return {XK_Pause};
        case 20: return {XK_Caps_Lock};
        case 27: return {XK_Escape};
        case 32: return {XK_space};
        case 33: return {XK_Prior};
        case 34: return {XK_Next};
        case 35: return {XK_End};
        case 36: return {XK_Home};
        case 37: return {XK_Left};
        case 38: return {XK_Up};
        case 39: return {XK_Right};
        case 40: return {XK_Down};
        case VK_INSERT: return {XK_Insert};
        case 46: return {XK_Delete};
        case VK_LSHIFT: return {XK_Shift_L};
        case VK_RSHIFT: return {XK_Shift_R};
        case VK_LCONTROL: return {XK_Control_L};
        case VK_RCONTROL: return {XK_Control_R};
        case 164: return {XK_Alt_L};
        case 165: return {XK_Alt_R, XK_ISO_Level3_Shift};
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

bool key_down(Display* d, int vk) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    if (vk == VK_OEM_3) return pressed(keys, console_keycode(d));
    const std::vector<KeySym> wanted = keysyms_for(vk);
    if (wanted.empty()) return false;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    for (int kc = min_code; kc <= max_code; ++kc) {
        if (!pressed(keys, kc)) continue;
        // Every group and level of the key: a letter stays that letter on any layout that has it.
        int per_code = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(kc), 1, &per_code);
        bool match = false;
        for (int i = 0; syms && i < per_code && !match; ++i) {
            for (KeySym w : wanted) match = match || syms[i] == w;
        }
        if (syms) XFree(syms);
        if (match) return true;
    }
    return false;
}

}  // namespace

bool is_key_down(int vk) {
    bool down = false;
    detail::with_x_connection([&](void* d) { down = key_down(static_cast<Display*>(d), vk); });
    return down;
}

}  // namespace calvora::platform
