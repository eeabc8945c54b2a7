// Rising-edge hotkey poll.
#include "overlay/hotkeys.h"

#include <iterator>

namespace calvora::tracker::overlay {

namespace vk = calvora::platform;

HotkeyPoller::HotkeyPoller(platform::Dispatcher& ui, platform::KeyStates& keys, HotkeyHooks hooks)
    : m_ui(ui), m_keys(keys), m_hooks(std::move(hooks)), m_self(std::make_shared<HotkeyPoller*>(this)) {}

namespace {

// Every key of both actions, read at one instant with one query of the key map.
constexpr int POLLED_KEYS[] = {PHONE_HOTKEY_VK, PHONE_COMBO_VK, vk::VK_CONTROL, vk::VK_LCONTROL, vk::VK_RCONTROL,
                               vk::VK_SHIFT,    vk::VK_LSHIFT,  vk::VK_RSHIFT,  HUD_HOTKEY_VK};
constexpr std::size_t KEY_COUNT = std::size(POLLED_KEYS);

struct Actions {
    bool phone = false;
    bool hud = false;
};

Actions read_actions(platform::KeyStates& keys) {
    bool d[KEY_COUNT] = {};
    keys.read(POLLED_KEYS, d);
    const bool ctrl = d[2] || d[3] || d[4];
    const bool shift = d[5] || d[6] || d[7];
    return Actions{d[0] || (d[1] && ctrl && shift), d[8]};
}

}  // namespace

bool HotkeyPoller::phone_down() { return read_actions(m_keys).phone; }

bool HotkeyPoller::hud_down() { return read_actions(m_keys).hud; }

void HotkeyPoller::poll_once() {
    // Both states are read before either action runs, so a toggle that takes a while cannot
    // make the other key's press look later than it was.
    const auto [phone, hud] = read_actions(m_keys);
    const bool phone_edge = phone && !prev_phone;
    const bool hud_edge = hud && !prev_hud;
    prev_phone = phone;
    prev_hud = hud;
    // One failing action must not swallow the other's press.
    try {
        if (phone_edge && m_hooks.toggle_cabphone) m_hooks.toggle_cabphone();
    } catch (...) {
    }
    try {
        if (hud_edge && m_hooks.toggle_overlay) m_hooks.toggle_overlay();
    } catch (...) {
    }
}

void HotkeyPoller::start_global_hotkey_listener() {
    prev_phone = false;
    prev_hud = false;
    poll_loop();
}

void HotkeyPoller::poll_loop() {
    try {
        poll_once();
    } catch (...) {
        // A failing key read or toggle never stops the poll.
    }
    std::weak_ptr<HotkeyPoller*> weak = m_self;
    m_ui.schedule(HOTKEY_POLL_MS, [weak] {
        if (auto self = weak.lock()) (*self)->poll_loop();
    });
}

}  // namespace calvora::tracker::overlay
