// The telemetry relay: the direct reader, the tracker's file poller and their precedence, and
// the push into the page with at most one in flight.
#include <cmath>

#include "calvora/companion/phone_window.h"
#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace fs = std::filesystem;

namespace {

bool nonzero_speed(const ordered_json& frame) {
    if (!frame.contains("speed")) return false;
    const auto& s = frame["speed"];
    return !s.is_number() || s.get<double>() != 0.0;
}

bool sdk_true(const ordered_json& frame) {
    return frame.contains("sdk_connected") && frame["sdk_connected"] == true;
}

}  // namespace

void PhoneWindow::push_telemetry(const ordered_json& frame) {
    PhoneView* view;
    std::uint64_t number;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        if (!view) return;
        if (!m_is_open) {
            m_catch_up = true;
            return;
        }
        const ordered_json& v = frame.contains("speed") ? frame["speed"] : ordered_json();
        const double shown = page_speed(v.is_number() ? v.get<double>() : 0.0);
        const bool link = sdk_true(frame);
        const double now = m_deps.clock->monotonic();
        if (peek_only_locked() && m_page_speed == shown && m_page_link == link &&
            now - m_page_push_time < POCKET_PUSH_AT_LEAST_EVERY) {
            m_catch_up = true;
            return;
        }
        m_page_speed = shown;
        m_page_link = link;
        m_page_push_time = now;
        if (m_push_in_flight && now - m_push_started < PUSH_GIVE_UP_AFTER) {
            m_pending_push = frame;  // the newest waits, older waiting frames are dropped
            return;
        }
        m_push_in_flight = true;
        m_push_started = now;
        m_pending_push.reset();  // a push given up on leaves an older frame waiting: this one is newer
        number = ++m_push_number;
    }
    const std::string script = "window.__phoneTelemetry && window.__phoneTelemetry(" + compact_json(frame, true) + ");";
    try {
        view->post_script(script, [this, number] { push_done(number); }, *m_deps.launcher);
    } catch (...) {
        push_done(number);
    }
}

void PhoneWindow::push_done(std::uint64_t number) {
    std::optional<ordered_json> next;
    {
        std::lock_guard lock(m_mutex);
        if (number != m_push_number) return;  // given up on: a newer push is in flight
        m_push_in_flight = false;
        next.swap(m_pending_push);
    }
    if (next) push_telemetry(*next);
}

void PhoneWindow::catch_up_push() {
    ordered_json copy;
    {
        std::lock_guard lock(m_mutex);
        if (!m_catch_up || !m_is_open) return;
        m_catch_up = false;
        copy = m_frame;
    }
    push_telemetry(copy);
}

double page_speed(double kmh) { return std::floor(kmh + 0.5); }

bool PhoneWindow::peek_only_locked() const { return m_is_open && m_in_pocket && !m_landscape; }

bool PhoneWindow::direct_reader_active() const {
    std::lock_guard lock(m_mutex);
    return m_last_direct_sdk_time > 0 && m_deps.clock->monotonic() - m_last_direct_sdk_time < DIRECT_ACTIVE_FOR;
}

void PhoneWindow::direct_reader_pass() {
    platform::TelemetryReader* reader = m_deps.reader;
    if (!reader) return;
    if (!m_reader_started) m_reader_started = reader->init();
    if (!m_reader_started) return;
    double speed, fuel, cap;
    std::string gear;
    try {
        const platform::TelemetryGauges g = reader->get_gauges();
        speed = g.paused ? 0.0 : round1(std::fabs(g.speed * 3.6));
        gear = g.gear > 0 ? "D" + std::to_string(g.gear) : g.gear < 0 ? "R" : "N";
        fuel = round1(g.fuel);
        cap = round1(g.fuelCapacity && *g.fuelCapacity != 0 ? *g.fuelCapacity : 1000.0);
    } catch (...) {
        m_reader_started = false;
        {
            std::lock_guard lock(m_mutex);
            m_last_direct_sdk_time = 0.0;
        }
        try {
            reader->deinit();
        } catch (...) {
        }
        // The page hears it at once, also when parked: a frame that already said "no link" would
        // leave the file poller nothing to push.
        zero_and_push_locked_copy();
        return;
    }
    const double now = m_deps.clock->monotonic();
    // The page shows whole km/h: a change it cannot show goes with the next frame.
    const bool push = page_speed(speed) != page_speed(m_last_pushed_speed) || gear != m_last_pushed_gear ||
                      now - m_last_push_time >= PAGE_PUSH_AT_LEAST_EVERY;
    ordered_json copy;
    {
        std::lock_guard lock(m_mutex);
        m_last_direct_sdk_time = now;
        m_frame["speed"] = speed;
        m_frame["gear"] = gear;
        m_frame["fuel"] = fuel;
        m_frame["fuel_capacity"] = cap;
        m_frame["sdk_connected"] = true;
        if (push) copy = m_frame;  // most of the 28 passes a second push nothing
    }
    if (push) {
        m_last_pushed_speed = speed;
        m_last_pushed_gear = gear;
        m_last_push_time = now;
        push_telemetry(copy);
    }
}

void PhoneWindow::zero_and_push_locked_copy() {
    ordered_json copy;
    {
        std::lock_guard lock(m_mutex);
        if (!nonzero_speed(m_frame) && !sdk_true(m_frame)) return;
        m_frame["speed"] = 0.0;
        m_frame["gear"] = "N";
        m_frame["sdk_connected"] = false;
        copy = m_frame;
    }
    push_telemetry(copy);
}

void PhoneWindow::file_poller_pass(bool shown_again) {
    const auto& f = m_deps.folders;
    const fs::path prog_t = f.program / shared::PHONE_TELEMETRY_FILE_NAME;
    const fs::path temp_t = f.temp / shared::PHONE_TELEMETRY_FILE_NAME;
    const auto mp = shared::written_at(prog_t), mt = shared::written_at(temp_t);
    const bool direct = direct_reader_active();
    if (mp || mt) {
        const bool use_prog = mp && (!mt || *mp >= *mt);
        const fs::path& file = use_prog ? prog_t : temp_t;
        const double mtime = use_prog ? *mp : *mt;
        const bool stale = m_deps.clock->now() - mtime > TELEMETRY_STALE_AFTER;
        double known;
        {
            std::lock_guard lock(m_mutex);
            known = m_telemetry_mtime;
            if (mtime != known) m_telemetry_mtime = mtime;
        }
        if (mtime != known) {
            auto data = read_json_object(file);
            if (data && !data->empty()) {
                if (stale && !direct) {
                    (*data)["speed"] = 0.0;
                    (*data)["sdk_connected"] = false;
                }
                ordered_json copy;
                bool event = false;
                {
                    std::lock_guard lock(m_mutex);
                    const bool had_speed = m_frame.contains("speed");
                    const ordered_json speed = m_frame.value("speed", ordered_json());
                    const ordered_json gear = m_frame.value("gear", ordered_json());
                    const bool reader_owns = direct && had_speed;
                    for (auto it = data->begin(); it != data->end(); ++it) {
                        auto& mine = m_frame[it.key()];
                        const bool readers = it.key() == "speed" || it.key() == "gear" || it.key() == "sdk_connected";
                        event = event || (!it.value().is_number() && !(reader_owns && readers) && mine != it.value());
                        mine = it.value();
                    }
                    if (reader_owns) {
                        m_frame["speed"] = speed;
                        m_frame["gear"] = gear;
                        m_frame["sdk_connected"] = true;
                    }
                    if (!direct || event || shown_again) copy = m_frame;
                }
                // While the reader is active it pushes the whole frame, this merge included, at
                // least every PAGE_PUSH_AT_LEAST_EVERY: the tracker's ten writes a second need no
                // pushes of their own, but an event (a job taken or ended, another truck) does,
                // and so does the first merge after the page shows again.
                if (!direct || event || shown_again) push_telemetry(copy);
            }
        } else if (stale && !direct) {
            zero_and_push_locked_copy();
        }
    } else if (!direct) {
        zero_and_push_locked_copy();
    }

    const auto ip = shared::written_at(f.program / shared::PHONE_IDENTITY_FILE_NAME);
    const auto it = shared::written_at(f.temp / shared::PHONE_IDENTITY_FILE_NAME);
    if (ip || it) {
        const double newest = std::max(ip.value_or(0.0), it.value_or(0.0));
        bool changed;
        {
            std::lock_guard lock(m_mutex);
            changed = newest != m_identity_mtime;
            m_identity_mtime = newest;
        }
        // A refresh may sign in (up to 3 s): on a thread of its own, so that the relay's reader
        // and listener, which share this thread, do not wait for it.
        if (changed) refresh_identity_in_background();
    }
}

}  // namespace calvora::companion
