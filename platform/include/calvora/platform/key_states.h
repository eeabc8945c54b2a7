// Whether a key is held down right now, asked by Windows virtual-key code (the codes the
// tracker's key rules are written in), and how often it went down. X11: the server's key map,
// read fresh whenever a key changed; several keys can be read at one instant with one query of
// the key map; presses counted from raw key events.
// No display means no key is down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>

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
// The same, and presses[i]: how often a key carrying vks[i] went down since this process began
// watching keys (a running count; a caller compares it with its own previous read, so a tap
// that is over before the read is still seen, and a held key counts once). True when presses
// are counted (XInput 2); otherwise they stay 0 and only `down` tells.
bool read_keys(std::span<const int> vks, std::span<bool> down, std::span<std::uint64_t> presses);
// How a wait for a key change ended.
enum class KeyWait {
    Unavailable,  // key changes cannot be waited for (no display, no XInput 2): poll instead
    Changed,      // a key went down or up (or the key map may have changed)
    TimedOut,     // no key changed
};
// What a waiter keeps between its waits; starts value-initialised.
struct KeyWaitState {
    // The waiter's own count of the key notices (XInput 2) this process took in.
    std::uint64_t notices_seen = 0;
    // The connection it last took events in from, and the connection's use count then: while
    // nobody else used the connection, a wait after a quiet one needs no look at it first.
    int fd = -1;
    std::uint64_t uses_seen = 0;
    std::string display;  // DISPLAY then: another one needs a look at the connection
};
// Sleeps until a key goes down or up or `timeout_s` passed, so that a key listener need not
// wake many times a second while nobody types. The wait ends at once when key notices came
// since the caller's last look, whichever thread took them in. Other events on the display
// connection do not end it.
KeyWait wait_for_key_change(double timeout_s, KeyWaitState& state);

// Injectable form for logic that polls keys.
class KeyStates {
public:
    virtual ~KeyStates() = default;
    virtual bool is_down(int vk) = 0;
    // Several keys at one instant; down must be as long as vks.
    virtual void read(std::span<const int> vks, std::span<bool> down) {
        for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) down[i] = is_down(vks[i]);
    }
    // Several keys and their running press counts (see read_keys); false when presses are not
    // counted.
    virtual bool read_presses(std::span<const int> vks, std::span<bool> down, std::span<std::uint64_t> presses) {
        read(vks, down);
        for (std::size_t i = 0; i < vks.size() && i < presses.size(); ++i) presses[i] = 0;
        return false;
    }
    // Sleeps until a key changed or `timeout_s` passed (see wait_for_key_change).
    virtual KeyWait wait_for_change(double timeout_s) {
        (void)timeout_s;
        return KeyWait::Unavailable;
    }
};

class SystemKeyStates final : public KeyStates {
public:
    bool is_down(int vk) override { return is_key_down(vk); }
    void read(std::span<const int> vks, std::span<bool> down) override { read_keys_down(vks, down); }
    bool read_presses(std::span<const int> vks, std::span<bool> down, std::span<std::uint64_t> presses) override {
        return read_keys(vks, down, presses);
    }
    // One thread waits on an instance (its count of notices seen is the instance's).
    KeyWait wait_for_change(double timeout_s) override { return wait_for_key_change(timeout_s, m_wait); }

private:
    KeyWaitState m_wait;
};

// Test double: keys are down when the test says so. Waiting for a change is refused (the caller
// polls) unless the test allows it; then a key going down or up ends a wait.
class FakeKeyStates final : public KeyStates {
public:
    void allow_waiting() {
        std::lock_guard lock(m_mutex);
        m_waitable = true;
    }
    KeyWait wait_for_change(double timeout_s) override {
        std::unique_lock lock(m_mutex);
        if (!m_waitable) return KeyWait::Unavailable;
        const bool changed = m_changed.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                                [&] { return m_changes != m_changes_seen; });
        m_changes_seen = m_changes;
        if (!changed) return KeyWait::TimedOut;
        ++m_woken_by_keys;
        return KeyWait::Changed;
    }
    // How many waits a key change ended (the others ran to their timeout).
    int woken_by_keys() {
        std::lock_guard lock(m_mutex);
        return m_woken_by_keys;
    }
    // How many times the keys were read.
    int reads() {
        std::lock_guard lock(m_mutex);
        return m_reads;
    }
    bool is_down(int vk) override {
        std::lock_guard lock(m_mutex);
        return m_down.count(vk) > 0;
    }
    // Going down counts a press.
    void set_down(int vk, bool down) {
        {
            std::lock_guard lock(m_mutex);
            if (down) {
                if (m_down.insert(vk).second) ++m_presses[vk];
            } else {
                m_down.erase(vk);
            }
            ++m_changes;
        }
        m_changed.notify_all();
    }
    // Down and up again between two reads: only the press count shows it.
    void tap(int vk) {
        {
            std::lock_guard lock(m_mutex);
            ++m_presses[vk];
            ++m_changes;
        }
        m_changed.notify_all();
    }
    bool read_presses(std::span<const int> vks, std::span<bool> down, std::span<std::uint64_t> presses) override {
        std::lock_guard lock(m_mutex);
        ++m_reads;
        for (std::size_t i = 0; i < vks.size() && i < down.size(); ++i) down[i] = m_down.count(vks[i]) > 0;
        for (std::size_t i = 0; i < vks.size() && i < presses.size(); ++i) {
            const auto it = m_presses.find(vks[i]);
            presses[i] = it == m_presses.end() ? 0 : it->second;
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<int> m_down;
    std::map<int, std::uint64_t> m_presses;
    bool m_waitable = false;
    std::uint64_t m_changes = 0, m_changes_seen = 0;
    int m_woken_by_keys = 0, m_reads = 0;
};

}  // namespace calvora::platform
