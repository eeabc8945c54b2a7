// Hotkey poll: rising edges and presses counted between polls.
#include "overlay/hotkeys.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace calvora::tracker::overlay {

namespace vk = calvora::platform;

HotkeyPoller::HotkeyPoller(platform::Dispatcher& ui, platform::KeyStates& keys, HotkeyHooks hooks, Pace pace)
    : m_ui(ui), m_keys(keys), m_hooks(std::move(hooks)), m_self(std::make_shared<HotkeyPoller*>(this)), m_pace(pace) {}

HotkeyPoller::~HotkeyPoller() {
    {
        std::lock_guard lock(m_poll_mutex);
        m_stop = true;
    }
    m_polled.notify_all();
    if (m_waiter.joinable()) m_waiter.join();
}

namespace {

// Every key of both actions, read at one instant with one query of the key map.
constexpr int POLLED_KEYS[] = {PHONE_HOTKEY_VK, PHONE_COMBO_VK, vk::VK_CONTROL, vk::VK_LCONTROL, vk::VK_RCONTROL,
                               vk::VK_SHIFT,    vk::VK_LSHIFT,  vk::VK_RSHIFT,  HUD_HOTKEY_VK};
static_assert(std::size(POLLED_KEYS) == HotkeyPoller::KEY_COUNT);

}  // namespace

HotkeyPoller::Reading HotkeyPoller::read_actions() {
    bool d[KEY_COUNT] = {};
    std::uint64_t n[KEY_COUNT] = {};
    const bool counted = m_keys.read_presses(POLLED_KEYS, d, n);
    Reading r;
    const bool ctrl = d[2] || d[3] || d[4];
    const bool shift = d[5] || d[6] || d[7];
    r.phone = d[0] || (d[1] && ctrl && shift);
    r.hud = d[8];
    if (!counted) return r;
    // Presses since the previous poll; the generic Ctrl and Shift codes count either side.
    const bool first = !m_counts;
    const auto pressed = [&](std::size_t i) { return !first && n[i] > (*m_counts)[i]; };
    r.phone_pressed = pressed(0) || (pressed(1) && (ctrl || pressed(2)) && (shift || pressed(5)));
    r.hud_pressed = pressed(8);
    r.counts.emplace();
    std::copy(std::begin(n), std::end(n), r.counts->begin());
    return r;
}

bool HotkeyPoller::phone_down() { return read_actions().phone; }

bool HotkeyPoller::hud_down() { return read_actions().hud; }

void HotkeyPoller::poll_once() {
    // Both states are read before either action runs, so a toggle that takes a while cannot
    // make the other key's press look later than it was.
    const Reading r = read_actions();
    // A rising edge, or a press counted since the last poll: a tap shorter than the poll
    // interval acts too, and a key held meanwhile (counted once) does not repeat.
    const bool phone_edge = (r.phone && !prev_phone) || r.phone_pressed;
    const bool hud_edge = (r.hud && !prev_hud) || r.hud_pressed;
    prev_phone = r.phone;
    prev_hud = r.hud;
    m_counts = r.counts;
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
    m_counts.reset();  // presses before the start are not this listener's
    if (m_waiter.joinable()) {
        poll_once();  // the waiting thread goes on
        return;
    }
    if (m_pace == Pace::WaitForKeys && m_keys.wait_for_change(0.0) != platform::KeyWait::Unavailable) {
        poll_once();
        m_waiter = std::thread([this] { wait_loop(); });
        return;
    }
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

void HotkeyPoller::wait_loop() {
    using clock = std::chrono::steady_clock;
    std::weak_ptr<HotkeyPoller*> weak = m_self;
    auto last_poll = clock::now();
    for (;;) {
        const platform::KeyWait waited = m_keys.wait_for_change(HOTKEY_WAIT_S);
        if (waited == platform::KeyWait::Unavailable) {
            // The display went away: the UI thread polls on its own again.
            m_ui.post([weak] {
                if (auto self = weak.lock()) (*self)->poll_loop();
            });
            return;
        }
        std::unique_lock lock(m_poll_mutex);
        if (m_stop) return;
        if (waited == platform::KeyWait::TimedOut) continue;  // no key changed: nothing to poll
        // A burst of key changes still gives one poll a 60 ms.
        const auto due = last_poll + std::chrono::milliseconds(HOTKEY_POLL_MS);
        if (m_polled.wait_until(lock, due, [this] { return m_stop; })) return;
        // The next wait only after this poll: it is the poll that reads what the change was.
        m_poll_asked = true;
        last_poll = clock::now();
        m_ui.post([weak] {
            auto self = weak.lock();
            if (!self) return;
            try {
                (*self)->poll_once();
            } catch (...) {
            }
            HotkeyPoller& poller = **self;
            {
                std::lock_guard done(poller.m_poll_mutex);
                poller.m_poll_asked = false;
            }
            poller.m_polled.notify_all();
        });
        m_polled.wait(lock, [this] { return m_stop || !m_poll_asked; });
        if (m_stop) return;
    }
}

}  // namespace calvora::tracker::overlay
