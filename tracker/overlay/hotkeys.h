// The global hotkey poll: on the UI thread the key states are read (never consumed) and each
// action runs once on its rising edge, or once when its key was pressed since the previous poll
// (a tap shorter than the interval): Insert or Ctrl+Shift+P toggle the RigPhone, F9 toggles
// the HUD; phone before HUD within one poll. Where the key states can tell of a change
// (`KeyStates::wait_for_change`), a thread of the poller sleeps until one came and then has
// the UI thread poll, at most once every 60 ms; otherwise the UI thread polls every 60 ms.
//
// API (UI thread):
//   HotkeyPoller(Dispatcher& ui, KeyStates& keys, HotkeyHooks, Pace)
//   start_global_hotkey_listener()   clears the previous states and polls at once, then as above
//   poll_once()                      one poll without rescheduling (tests, benchmark)
//   phone_down() / hud_down()        the current state of each action's keys
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "calvora/platform/dispatcher.h"
#include "calvora/platform/key_states.h"

namespace calvora::tracker::overlay {

inline constexpr int PHONE_HOTKEY_VK = 45;  // Insert
inline constexpr int PHONE_COMBO_VK = 80;   // P, with Ctrl and Shift
inline constexpr int HUD_HOTKEY_VK = 120;   // F9
inline constexpr int HOTKEY_POLL_MS = 60;
inline constexpr double HOTKEY_WAIT_S = 0.25;  // the waiting thread looks whether to end this often

struct HotkeyHooks {
    std::function<void()> toggle_cabphone = [] {};
    std::function<void()> toggle_overlay = [] {};
};

class HotkeyPoller {
public:
    // WaitForKeys: polls when a key may have changed where the key states can tell (see above);
    // EveryInterval: always every 60 ms (tests that drive the dispatcher's time).
    enum class Pace { WaitForKeys, EveryInterval };
    HotkeyPoller(platform::Dispatcher& ui, platform::KeyStates& keys, HotkeyHooks hooks,
                 Pace pace = Pace::WaitForKeys);
    ~HotkeyPoller();  // ends the waiting thread (within HOTKEY_WAIT_S)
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
    void wait_loop();  // the waiting thread

    platform::Dispatcher& m_ui;
    platform::KeyStates& m_keys;
    HotkeyHooks m_hooks;
    std::shared_ptr<HotkeyPoller*> m_self;
    Pace m_pace;
    // The waiting thread, and the poll it asked the UI thread for (done when false).
    std::thread m_waiter;
    std::mutex m_poll_mutex;
    std::condition_variable m_polled;
    bool m_poll_asked = false;
    bool m_stop = false;  // under m_poll_mutex
    // The keys' running press counts at the previous read; none before the first.
    std::optional<Counts> m_counts;
};

}  // namespace calvora::tracker::overlay
