// The hotkey and flag listener, and the loops that run the relay's passes on their threads.
#include "calvora/companion/phone_window.h"

namespace calvora::companion {

namespace fs = std::filesystem;

void PhoneWindow::listener_pass() {
    const fs::path close_flag = m_deps.folders.temp / shared::PHONE_CLOSE_FLAG_NAME;
    const fs::path toggle_flag = m_deps.folders.temp / shared::PHONE_TOGGLE_FLAG_NAME;
    std::error_code ec;
    if (fs::exists(close_flag, ec)) {
        fs::remove(close_flag, ec);
        log("Close flag seen: closing the phone companion.");
        PhoneView* view;
        {
            std::lock_guard lock(m_mutex);
            view = m_view;
        }
        try {
            if (view) view->close_window();
        } catch (...) {
        }
        if (m_deps.exit_process) m_deps.exit_process(0);
        return;
    }
    const double now = m_deps.clock->monotonic();
    if (insert_pressed()) {
        m_last_toggle = now;
        toggle();
    }
    if (fs::exists(toggle_flag, ec)) {
        fs::remove(toggle_flag, ec);
        if (now - m_last_toggle > 0.15) {
            m_last_toggle = now;
            toggle();
        }
    }
}

// Insert acts once per press: on the pass that first sees it down, or on the pass after a tap
// that was over between two passes (counted by the key states); a held key does not repeat.
bool PhoneWindow::insert_pressed() {
    if (!m_deps.keys) return false;
    const int vks[1] = {INSERT_VK};
    bool down[1] = {false};
    std::uint64_t presses[1] = {0};
    const bool counted = m_deps.keys->read_presses(vks, down, presses);
    const bool tapped = counted && m_insert_count && presses[0] > *m_insert_count;
    const bool pressed = (down[0] && !m_insert_prev) || tapped;
    m_insert_prev = down[0];
    m_insert_count = counted ? std::optional<std::uint64_t>(presses[0]) : std::nullopt;
    return pressed;
}

void PhoneWindow::loop(const std::string& name, void (PhoneWindow::*pass)(), std::function<void()> wait) {
    m_deps.launcher->start(name, [this, name, pass, wait = std::move(wait)] {
        while (m_running) {
            try {
                (this->*pass)();
            } catch (const std::exception& e) {
                log("FATAL THREAD EXCEPTION in " + name + ":\n" + e.what());
            } catch (...) {
            }
            wait();
        }
    });
}

double PhoneWindow::pace(double seen, double unseen) const {
    std::lock_guard lock(m_mutex);
    return m_is_open && !peek_only_locked() ? seen : unseen;
}

// Sleeps until a key may have changed or the flags are due; a burst of key notices still gives
// at most one pass a LISTENER_PERIOD.
void PhoneWindow::listener_wait(double& last_pass) {
    platform::Clock& clock = *m_deps.clock;
    if (!m_deps.keys || m_deps.keys->wait_for_change(FLAG_CHECK_PERIOD) == platform::KeyWait::Unavailable) {
        clock.sleep(LISTENER_PERIOD);
    } else {
        const double since = clock.monotonic() - last_pass;
        if (since < LISTENER_PERIOD) clock.sleep(LISTENER_PERIOD - since);
    }
    last_pass = clock.monotonic();
}

void PhoneWindow::start_telemetry_poller() {
    loop("direct telemetry reader", &PhoneWindow::direct_reader_pass,
         [this] { m_deps.clock->sleep(pace(DIRECT_READER_PERIOD, HIDDEN_DIRECT_READER_PERIOD)); });
    loop("telemetry file poller", &PhoneWindow::file_poller_pass,
         [this] { m_deps.clock->sleep(pace(FILE_POLLER_PERIOD, HIDDEN_FILE_POLLER_PERIOD)); });
}

void PhoneWindow::start_hotkey_listener() {
    loop("hotkey listener", &PhoneWindow::listener_pass,
         [this, last_pass = m_deps.clock->monotonic()]() mutable { listener_wait(last_pass); });
}

void PhoneWindow::stop() { m_running = false; }

}  // namespace calvora::companion
