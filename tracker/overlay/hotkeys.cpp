// Rising-edge hotkey poll.
#include "overlay/hotkeys.h"

namespace calvora::tracker::overlay {

namespace vk = calvora::platform;

HotkeyPoller::HotkeyPoller(platform::Dispatcher& ui, platform::KeyStates& keys, HotkeyHooks hooks)
    : m_ui(ui), m_keys(keys), m_hooks(std::move(hooks)), m_self(std::make_shared<HotkeyPoller*>(this)) {}

bool HotkeyPoller::phone_down() {
    if (m_keys.is_down(PHONE_HOTKEY_VK)) return true;
    // P first: each read asks the display server, and P alone rules the combination out on
    // nearly every poll, so an idle poll costs three reads instead of five.
    if (!m_keys.is_down(PHONE_COMBO_VK)) return false;
    const bool ctrl = m_keys.is_down(vk::VK_CONTROL) || m_keys.is_down(vk::VK_LCONTROL) ||
                      m_keys.is_down(vk::VK_RCONTROL);
    if (!ctrl) return false;
    const bool shift = m_keys.is_down(vk::VK_SHIFT) || m_keys.is_down(vk::VK_LSHIFT) ||
                       m_keys.is_down(vk::VK_RSHIFT);
    return shift;
}

bool HotkeyPoller::hud_down() { return m_keys.is_down(HUD_HOTKEY_VK); }

void HotkeyPoller::poll_once() {
    // Both states are read before either action runs, so a toggle that takes a while cannot
    // make the other key's press look later than it was.
    const bool phone = phone_down();
    const bool hud = hud_down();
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
