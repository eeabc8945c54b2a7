// The hotkey and flag listener, and the relay thread that runs the relay's passes.
#include "calvora/companion/phone_window.h"

#include <algorithm>

namespace calvora::companion {

namespace fs = std::filesystem;

void PhoneWindow::listener_pass() {
    if (!flag_pass()) return;
    if (insert_pressed()) {
        m_last_toggle = m_deps.clock->monotonic();
        toggle();
    }
    toggle_flag_pass();
}

// The close flag; false once it was seen (the process ends).
bool PhoneWindow::flag_pass() {
    const fs::path close_flag = m_deps.folders.temp / shared::PHONE_CLOSE_FLAG_NAME;
    std::error_code ec;
    if (!fs::exists(close_flag, ec)) return true;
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
    return false;
}

// The tracker's flag that follows an Insert press is written within a poll of the press, but the
// flags are looked for only every FLAG_CHECK_PERIOD while the key's own toggle comes at once: the
// flag is judged by when it was written, not by when this pass got to it.
void PhoneWindow::toggle_flag_pass() {
    const fs::path toggle_flag = m_deps.folders.temp / shared::PHONE_TOGGLE_FLAG_NAME;
    const std::optional<double> written = shared::written_at(toggle_flag);  // nullopt: no flag
    if (!written) return;
    const double age = m_deps.clock->now() - *written;
    std::error_code ec;
    fs::remove(toggle_flag, ec);
    const double now = m_deps.clock->monotonic();
    // A wall clock that stepped cannot make a flag older than a second or younger than now.
    const double arrived = now - std::clamp(age, 0.0, 1.0);
    if (arrived - m_last_toggle > 0.15) {
        m_last_toggle = now;
        toggle();
    }
}

// Where key changes wake the relay, a look for the flags alone: the keys are read when a key
// changed, and a look at them on every flag check would take the display connection for nothing.
void PhoneWindow::flags_only_pass() {
    if (flag_pass()) toggle_flag_pass();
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

namespace {

// A pass that fails is logged and the relay goes on with the next one.
template <class Pass>
void run_pass(const char* name, Pass&& pass, DebugLog* log) {
    try {
        pass();
    } catch (const std::exception& e) {
        if (log) log->log_debug(std::string("FATAL THREAD EXCEPTION in ") + name + ":\n" + e.what());
    } catch (...) {
    }
}

}  // namespace

bool PhoneWindow::page_seen() const {
    std::lock_guard lock(m_mutex);
    return m_is_open && !peek_only_locked();
}

void PhoneWindow::relay_loop() {
    platform::Clock& clock = *m_deps.clock;
    RelaySchedule schedule;
    bool key_waits = m_deps.keys != nullptr;  // until a wait says otherwise
    while (m_running) {
        const double now = clock.monotonic();
        const bool seen = page_seen();
        const RelayPasses wanted{m_relay_reads, m_relay_reads, m_relay_listens};
        const RelayPasses run = schedule.due(now, seen, key_waits, wanted, direct_reader_active());
        if (run.read) run_pass("direct telemetry reader", [this] { direct_reader_pass(); }, m_deps.log);
        if (run.files) run_pass("telemetry file poller", [&] { file_poller_pass(run.shown_again); }, m_deps.log);
        if (run.listen) {
            // Once Insert's press count is known, a tap between two looks is counted for the
            // look that a key change brings.
            const bool keys_wake_us = key_waits && m_insert_count.has_value();
            run_pass("hotkey listener", [&] { keys_wake_us ? flags_only_pass() : listener_pass(); }, m_deps.log);
        }
        relay_wait(now + RelaySchedule::tick(seen, wanted, key_waits), schedule, key_waits);
    }
}

// A burst of key notices still gives at most one listener pass a LISTENER_PERIOD.
void PhoneWindow::relay_wait(double until, RelaySchedule& schedule, bool& key_waits) {
    platform::Clock& clock = *m_deps.clock;
    for (;;) {
        const double left = until - clock.monotonic();
        if (left <= 0 || !m_running) return;
        if (!m_relay_listens || !m_deps.keys) {
            clock.sleep(left);
            return;
        }
        const platform::KeyWait woke = m_deps.keys->wait_for_change(left);
        key_waits = woke != platform::KeyWait::Unavailable;
        if (woke != platform::KeyWait::Changed) {
            if (!key_waits) clock.sleep(left);
            return;
        }
        const double since = clock.monotonic() - schedule.last_listen();
        if (since < LISTENER_PERIOD) clock.sleep(LISTENER_PERIOD - since);
        schedule.listened(clock.monotonic());
        run_pass("hotkey listener", [this] { listener_pass(); }, m_deps.log);
    }
}

void PhoneWindow::start_relay() {
    std::call_once(m_relay_started, [this] { m_deps.launcher->start("telemetry relay", [this] { relay_loop(); }); });
}

void PhoneWindow::start_telemetry_poller() {
    m_relay_reads = true;
    start_relay();
}

void PhoneWindow::start_hotkey_listener() {
    m_relay_listens = true;
    start_relay();
}

void PhoneWindow::stop() { m_running = false; }

}  // namespace calvora::companion
