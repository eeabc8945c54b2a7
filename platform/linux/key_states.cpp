// Key states from the X server's key map (XQueryKeymap): a virtual-key code is down when a
// pressed key carries one of its keysyms; the console key is found by position instead.
// One read asks for the key map once, whatever the number of keys asked about. Presses are
// counted from XInput 2 raw key events, so a tap between two reads is not lost.
#include "calvora/platform/key_states.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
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
// selects raw key press and release notices (XInput 2) on the root window of the master
// devices (one notice per key change). They tell that the map must be read afresh, and the
// presses among them are counted per key: a tap that is over before the next read still
// shows. While no key changes, a read costs no round trip to the server (the tracker's
// telemetry listener asks every 80 ms for its whole life). Without XInput 2 the map is read every time and no
// press is counted.
struct KeyMapCache {
    unsigned long connection = 0;  // serial of the connection the notices were selected on
    bool notices = false;
    int xi_opcode = -1;
    bool valid = false;
    std::uint64_t notices_read = 0;  // the key notice count the map was read at
    char keys[32] = {};
    // Raw presses per keycode taken in since the last read, not yet put to virtual-key codes.
    std::array<std::uint32_t, 256> pending{};
    bool any_pending = false;
};

// Presses per virtual-key code since the process began watching keys; never reset, not even
// for a new connection, so every caller can count its own taps from its previous read.
std::array<std::uint64_t, 256>& press_counts() {
    static std::array<std::uint64_t, 256> counts{};  // used under the connection's lock only
    return counts;
}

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
    // Master devices only: the server sends a raw event for the physical keyboard and again
    // for its master, and one press must count once.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    cache.notices = XISelectEvents(d, DefaultRootWindow(d), &mask, 1) == Success;
    if (cache.notices) cache.xi_opcode = opcode;
}

bool key_has_sym(const KeySym* of_key, int per_code, const KeySyms& wanted) {
    for (int j = 0; j < per_code; ++j) {
        for (int w = 0; w < wanted.count; ++w) {
            if (of_key[j] == wanted.sym[w]) return true;
        }
    }
    return false;
}

// Puts the presses taken in since the last read to every virtual-key code their key carries
// (one mapping request, only when some key went down).
void count_pending_presses(Display* d, KeyMapCache& cache) {
    if (!cache.any_pending) return;
    cache.any_pending = false;
    int first = -1, last = -1;
    for (int kc = 0; kc < 256; ++kc) {
        if (cache.pending[kc] == 0) continue;
        if (first < 0) first = kc;
        last = kc;
    }
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    first = std::max(first, min_code);
    last = std::min(last, max_code);
    int per_code = 0;
    KeySym* map = first <= last ? XGetKeyboardMapping(d, static_cast<KeyCode>(first), last - first + 1, &per_code)
                                : nullptr;
    const int console = console_keycode(d);
    auto& counts = press_counts();
    for (int kc = 0; kc < 256; ++kc) {
        const std::uint32_t n = cache.pending[kc];
        if (n == 0) continue;
        cache.pending[kc] = 0;
        if (kc == console) counts[VK_OEM_3] += n;
        if (!map || kc < first || kc > last) continue;
        const KeySym* of_key = map + static_cast<std::ptrdiff_t>(kc - first) * per_code;
        for (int vk = 1; vk < 256; ++vk) {
            const KeySyms wanted = keysyms_for(vk);
            if (wanted.count > 0 && key_has_sym(of_key, per_code, wanted)) counts[vk] += n;
        }
    }
    if (map) XFree(map);
}

const char* current_key_map(Display* d) {
    KeyMapCache& cache = key_map_cache();
    if (cache.connection != detail::g_connection_serial) select_key_notices(d, cache);
    if (cache.notices) detail::take_in_events(d, true);
    if (!cache.notices || !cache.valid || cache.notices_read != detail::g_key_notices) {
        cache.notices_read = detail::g_key_notices;
        XQueryKeymap(d, cache.keys);
        cache.valid = true;
        // The notices sent before the reply are queued now: take their presses in, so that the
        // map and the counts tell of the same moment (a press seen down is counted with it).
        // They also mark the map for a fresh read next time: at worst read twice, never missed.
        if (cache.notices) detail::take_in_events(d, false);
    }
    count_pending_presses(d, cache);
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
            down[i] = key_has_sym(map + static_cast<std::ptrdiff_t>(kc - first) * per_code, per_code, wanted);
        }
    }
    if (map) XFree(map);
}

}  // namespace

namespace detail {

void note_raw_key_event(void* display, void* event) {
    auto* d = static_cast<Display*>(display);
    XGenericEventCookie& cookie = static_cast<XEvent*>(event)->xcookie;
    KeyMapCache& cache = key_map_cache();
    if (cache.connection != g_connection_serial || !cache.notices || cookie.extension != cache.xi_opcode ||
        cookie.evtype != XI_RawKeyPress)
        return;
    if (!XGetEventData(d, &cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    if (raw->detail >= 0 && raw->detail < 256) {
        ++cache.pending[static_cast<std::size_t>(raw->detail)];
        cache.any_pending = true;
    }
    XFreeEventData(d, &cookie);
}

}  // namespace detail

bool read_keys(std::span<const int> vks, std::span<bool> down, std::span<std::uint64_t> presses) {
    for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) down[i] = false;
    for (std::size_t i = 0; i < vks.size() && i < presses.size(); ++i) presses[i] = 0;
    bool counted = false;
    // Every request here has a reply, so the connection is in step without a final XSync.
    detail::with_x_connection(
        [&](void* display) {
            auto* d = static_cast<Display*>(display);
            keys_down(d, vks, down);
            counted = key_map_cache().notices;
            const auto& counts = press_counts();
            for (std::size_t i = 0; i < vks.size() && i < presses.size(); ++i) {
                if (vks[i] > 0 && vks[i] < 256) presses[i] = counts[static_cast<std::size_t>(vks[i])];
            }
        },
        false);
    return counted;
}

void read_keys_down(std::span<const int> vks, std::span<bool> down) { read_keys(vks, down, {}); }

KeyWait wait_for_key_change(double timeout_s, KeyWaitState& state) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_s)));
    for (;;) {
        int fd = -1;
        const char* display_name = std::getenv("DISPLAY");
        if (state.fd >= 0 && detail::g_connection_uses == state.uses_seen && display_name &&
            state.display == display_name) {
            // Nobody used the connection since this waiter's last look found nothing: no event
            // can be queued in it, so the socket alone tells (a look costs several system calls,
            // and a relay waits here many times a second).
            fd = state.fd;
        } else {
            // Takes in what has arrived (notices another thread read from the socket are counted
            // already).
            detail::with_x_connection(
                [&](void* display) {
                    auto* d = static_cast<Display*>(display);
                    KeyMapCache& cache = key_map_cache();
                    if (cache.connection != detail::g_connection_serial) select_key_notices(d, cache);
                    if (!cache.notices) return;
                    XFlush(d);
                    detail::take_in_events(d, true);
                    fd = ConnectionNumber(d);
                    state.uses_seen = detail::g_connection_uses;
                    state.display = display_name ? display_name : "";
                },
                false);
            state.fd = fd;
        }
        if (fd < 0) return KeyWait::Unavailable;
        const std::uint64_t notices = detail::g_key_notices;
        if (notices != state.notices_seen) {
            state.notices_seen = notices;
            return KeyWait::Changed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return KeyWait::TimedOut;
        // Other events (the root window's property changes) wake this too: looked at above.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            state.fd = -1;
            return KeyWait::Unavailable;
        }
        if (ready != 0) {
            state.fd = -1;  // something arrived (or the server went away): take it in
            continue;
        }
        // Nothing arrived: only a notice another thread took in meanwhile can have come, and that
        // one is counted already.
        const std::uint64_t now_seen = detail::g_key_notices;
        if (now_seen == state.notices_seen) return KeyWait::TimedOut;
        state.notices_seen = now_seen;
        return KeyWait::Changed;
    }
}

bool is_key_down(int vk) {
    const int one[1] = {vk};
    bool down[1] = {false};
    read_keys_down(one, down);
    return down[0];
}

}  // namespace calvora::platform
