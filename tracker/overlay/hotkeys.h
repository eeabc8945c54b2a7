// The global hotkey poll: every 60 ms on the UI thread, the key states are read (never
// consumed) and each action runs once on its rising edge, or once when its key was pressed
// since the previous poll (a tap shorter than the interval): Insert or Ctrl+Shift+P toggle the
// RigPhone, F9 toggles the HUD; phone before HUD within one poll.
//
// API (UI thread):
//   HotkeyPoller(Dispatcher& ui, KeyStates& keys, HotkeyHooks)
//   start_global_hotkey_listener()   clears the previous states and polls at once, then every 60 ms
//   poll_once()                      one poll without rescheduling (tests, benchmark)
//   phone_down() / hud_down()        the current state of each action's keys
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "calvora/platform/dispatcher.h"
#include "calvora/platform/key_states.h"

namespace calvora::tracker::overlay {

inline constexpr int PHONE_HOTKEY_VK = 45;  // Insert
inline constexpr int PHONE_COMBO_VK = 80;   // P, with Ctrl and Shift
inline constexpr int HUD_HOTKEY_VK = 120;   // F9
inline constexpr int HOTKEY_POLL_MS = 60;

struct HotkeyHooks {
    std::function<void()> toggle_cabphone = [] {};
    std::function<void()> toggle_overlay = [] {};
};

class HotkeyPoller {
public:
    HotkeyPoller(platform::Dispatcher& ui, platform::KeyStates& keys, HotkeyHooks hooks);
    HotkeyPoller(const HotkeyPoller&) = delete;
    HotkeyPoller& operator=(const HotkeyPoller&) = delete;

    void start_global_hotkey_listener();
    void poll_once();

    bool phone_down();
    bool hud_down();

    // _hotkey_prev: whether each action's keys were down at the previous poll.
    bool prev_phone = false;
    bool prev_hud = false;

    static constexpr std::size_t KEY_COUNT = 9;  // keys of both actions, read at one instant

private:
    using Counts = std::array<std::uint64_t, KEY_COUNT>;
    struct Reading {
        bool phone = false, hud = false;                  // the action's keys are down now
        bool phone_pressed = false, hud_pressed = false;  // pressed since the previous poll
        std::optional<Counts> counts;                     // when the keys' presses are counted
    };
    Reading read_actions();
    void poll_loop();

    platform::Dispatcher& m_ui;
    platform::KeyStates& m_keys;
    HotkeyHooks m_hooks;
    std::shared_ptr<HotkeyPoller*> m_self;
    // The keys' running press counts at the previous read; none before the first.
    std::optional<Counts> m_counts;
};

}  // namespace calvora::tracker::overlay
