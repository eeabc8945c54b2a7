// Whether a key is held down right now, asked by Windows virtual-key code (the codes the
// tracker's key rules are written in). X11: the server's key map, read fresh on every call;
// several keys can be read at one instant with one query of the key map.
// No display means no key is down.
#pragma once

#include <mutex>
#include <set>
#include <span>

namespace calvora::platform {

// Virtual-key codes the tracker uses.
inline constexpr int VK_SHIFT = 16;
inline constexpr int VK_CONTROL = 17;
inline constexpr int VK_MENU = 18;  // Alt
inline constexpr int VK_INSERT = 45;
inline constexpr int VK_O = 79;
inline constexpr int VK_P = 80;
inline constexpr int VK_F9 = 120;
inline constexpr int VK_LSHIFT = 160;
inline constexpr int VK_RSHIFT = 161;
inline constexpr int VK_LCONTROL = 162;
inline constexpr int VK_RCONTROL = 163;
// The console key: the key left of 1 on the top row, found by position whatever the layout
// ("`" on US, "^" on German, "²" on French keyboards).
inline constexpr int VK_OEM_3 = 192;

// True when the key is held now. Known codes: Backspace, Tab, Enter, Shift/Ctrl/Alt (both
// sides and each side), Pause, Caps Lock, Escape, Space, Page Up/Down, End, Home, arrows,
// Insert, Delete, 0-9, A-Z, numeric keypad 0-9, F1-F24, and 192. Unknown codes are never down.
bool is_key_down(int vk);
// Several keys at one instant: down[i] tells whether vks[i] is held (one round trip to the
// display server for all of them while no key is held, two while some are).
void read_keys_down(std::span<const int> vks, std::span<bool> down);

// Injectable form for logic that polls keys.
class KeyStates {
public:
    virtual ~KeyStates() = default;
    virtual bool is_down(int vk) = 0;
    // Several keys at one instant; down must be as long as vks.
    virtual void read(std::span<const int> vks, std::span<bool> down) {
        for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) down[i] = is_down(vks[i]);
    }
};

class SystemKeyStates final : public KeyStates {
public:
    bool is_down(int vk) override { return is_key_down(vk); }
    void read(std::span<const int> vks, std::span<bool> down) override { read_keys_down(vks, down); }
};

// Test double: keys are down when the test says so.
class FakeKeyStates final : public KeyStates {
public:
    bool is_down(int vk) override {
        std::lock_guard lock(m_mutex);
        return m_down.count(vk) > 0;
    }
    void set_down(int vk, bool down) {
        std::lock_guard lock(m_mutex);
        if (down) {
            m_down.insert(vk);
        } else {
            m_down.erase(vk);
        }
    }

private:
    std::mutex m_mutex;
    std::set<int> m_down;
};

}  // namespace calvora::platform
