// One sampling pass: game test, connect or let go, read a snapshot, derive the sample values,
// speed rule, maximum speed, names and distances, job evaluation, live refresh.
#include "tracking/telemetry_listener.h"

#include <cmath>
#include <cstdio>

namespace calvora::tracker::tracking {

namespace {
const char* WAITING_FOR_PROFILE = "ETS2 rulează. Așteptare încărcare profil de joc...";
}

TelemetryListener::TelemetryListener(AppContext& ctx, const TrackingHooks& hooks, TrackingView& view,
                                     JobEngine& jobs, platform::TelemetryReader& reader,
                                     std::function<void()> on_game_started, std::function<void()> on_game_stopped)
    : m_ctx(ctx),
      m_hooks(hooks),
      m_view(view),
      m_jobs(jobs),
      m_reader(reader),
      m_on_game_started(std::move(on_game_started)),
      m_on_game_stopped(std::move(on_game_stopped)) {}

std::string block_in_sandbox_log(int game_pid) {
    return "🎮 Telemetrie: blocul jocului citit din sandboxul jocului (procesul " + std::to_string(game_pid) +
           "), fără override Flatpak.";
}

void TelemetryListener::log_block_place() {
    using Place = platform::TelemetryBlockSource::Place;
    const platform::TelemetryBlockSource source = m_reader.block_source();
    if (source.place == Place::none || source.place == m_logged_place) return;
    m_logged_place = source.place;
    post_log(source.place == Place::host ? std::string(BLOCK_ON_HOST_LOG) : block_in_sandbox_log(source.game_pid));
}

void TelemetryListener::post_log(const std::string& text) {
    auto log = m_ctx.log;
    m_ctx.ui.post([log, text] { log(text); });
}

void TelemetryListener::real_telemetry_listener_loop() {
    begin_run();
    while (auto pause = run_pass()) m_ctx.clock.sleep(*pause);
}

std::optional<double> TelemetryListener::run_pass() {
    auto& state = m_ctx.state;
    if (!state.is_tracking.load()) return std::nullopt;

    bool running = false;
    try {
        running = m_hooks.is_ets2_running();
    } catch (...) {
        running = false;
    }

    if (!running) {
        if (m_connected) {
            m_connected = false;
            state.telemetry_connected = false;
            try {
                m_reader.deinit();
            } catch (...) {
            }
            m_ctx.ui.post(m_on_game_stopped);
        }
        try {
            m_hooks.push_phone_telemetry(0.0, "N");
        } catch (...) {
        }
        return NO_GAME_PAUSE_S;
    }

    if (!state.telemetry_connected.load()) {
        bool ok = false;
        try {
            ok = m_reader.init();
        } catch (...) {
            ok = false;
        }
        if (ok) {
            state.telemetry_connected = true;
            m_connected = true;
            m_ctx.ui.post(m_on_game_started);
            log_block_place();
        } else {
            state.telemetry_connected = false;
            try {
                m_hooks.push_phone_telemetry(0.0, "N");
            } catch (...) {
            }
            bool active;
            {
                std::lock_guard lock(state.job_lock);
                active = state.job.has_active_job;
            }
            std::string waiting;
            try {
                waiting = m_hooks.telemetry_waiting_detail();
            } catch (...) {
            }
            if (waiting.empty()) waiting = WAITING_FOR_PROFILE;
            // A job's route line stays: the waiting state then shows in the header only.
            m_ctx.ui.post([this, active, waiting] {
                if (active)
                    m_view.set_connection_state(waiting, "#00f0ff", "#00f0ff");
                else
                    m_view.set_route_line(waiting, std::string("#00f0ff"));
            });
            return NO_TELEMETRY_PAUSE_S;
        }
    }

    platform::TelemetrySnapshot snap;
    try {
        snap = m_reader.get_data();
    } catch (const platform::TelemetryNotLive&) {
        // Not yet seen moving: maybe a crashed game's frozen values; judge nothing of them.
        return SAMPLE_PAUSE_S;
    } catch (const platform::TelemetryUnavailable&) {
        // The block is gone, the plugin stopped or the game froze: a mapping of a removed block
        // would repeat its last values for ever, so let go and connect afresh once it is back.
        state.telemetry_connected = false;
        try {
            m_reader.deinit();
        } catch (...) {
        }
        if (m_connected) {
            m_connected = false;
            m_ctx.ui.post(m_on_game_stopped);
        }
        return SAMPLE_PAUSE_S;
    } catch (...) {
        return SAMPLE_PAUSE_S;
    }

    try {
        sample(snap);
    } catch (...) {
        // A value the pass cannot judge: what was stored stays, the next pass judges afresh.
    }
    return SAMPLE_PAUSE_S;
}

void TelemetryListener::sample(const platform::TelemetrySnapshot& snap) {
    auto& state = m_ctx.state;

    // Pause flag and position; a bad position keeps the last one.
    PositionValues pos;
    try {
        state.is_paused = snap.paused.value_or(false);
        pos = position_values(snap);
        if (pos.valid()) {
            state.pos_x = std::optional<double>(pos.cx);
            state.pos_y = std::optional<double>(pos.cy);
            state.pos_z = std::optional<double>(pos.cz);
            state.last_known_x = std::optional<double>(pos.cx);
            state.last_known_y = std::optional<double>(pos.cy);
            state.last_known_z = std::optional<double>(pos.cz);
            state.truck_heading = pos.heading;
            state.last_known_heading = pos.heading;
        } else if (state.last_known_x.get() && state.last_known_z.get()) {
            state.pos_x = state.last_known_x.get();
            state.pos_y = std::optional<double>(state.last_known_y.get().value_or(0.0));
            state.pos_z = state.last_known_z.get();
            state.truck_heading = state.last_known_heading.load();
        }
    } catch (...) {
        pos = PositionValues{};
    }

    // Console key and Ctrl+F9, only with a job and the game in front.
    bool active;
    {
        std::lock_guard lock(state.job_lock);
        active = state.job.has_active_job;
    }
    if (active) {
        try {
            // The keys first, in one read: asking which window is in front costs several
            // round trips to the display, so it is asked only when a watched key is down.
            static constexpr int KEYS[] = {192, 17, 162, 163, 120};  // console, Ctrl x3, F9
            bool down[std::size(KEYS)] = {};
            m_hooks.keys_down(KEYS, down);
            const bool console = down[0];
            const bool ctrl_f9 = (down[1] || down[2] || down[3]) && down[4];
            if ((console || ctrl_f9) && m_hooks.is_ets2_foreground()) {
                if (console) state._console_opened_time = m_ctx.clock.monotonic();
                if (ctrl_f9)
                    m_ctx.ui.post([this] { m_jobs.on_teleport_detected("Combinație de taste Ctrl + F9"); });
            }
        } catch (...) {
        }
    }

    const DriveValues drive = drive_values(snap);

    // Shift timer.
    if (const auto shift = state.shift_start_time.get(); shift && *shift != 0.0) {
        const double elapsed = m_ctx.clock.now() - *shift;
        const long long secs = elapsed > 0 ? whole_clamped(elapsed) : 0;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, (secs / 60) % 60, secs % 60);
        const std::string text = std::string("⏱️ Timp Sesiune de Conducere: ") + buf;
        // The text moves once a second; the passes in between have nothing to show.
        if (text != m_shift_text) {
            m_shift_text = text;
            m_ctx.ui.post([this, text] { m_view.set_shift_timer(text); });
        }
    }

    // A paused game makes no channel calls: its speed is the one before the pause, not driven.
    if (!state.is_paused.load()) speed_rule(drive.speed_kmh);

    // Maximum speed, with or without a job.
    bool new_max = false;
    {
        std::lock_guard lock(state.job_lock);
        new_max = note_max_speed(state.job, drive.speed_kmh);
    }
    if (new_max) m_hooks.save_session_state();

    const double odometer = odometer_value(snap);
    if (odometer > 0) state.last_odometer = odometer;

    JobSample js;
    js.position = pos;
    js.drive = drive;
    js.names = route_names(snap);
    state.current_truck_name = js.names.truck_full;

    js.distances = route_distances(snap);
    {
        std::lock_guard lock(state.job_lock);
        note_remaining_route(state.job, js.distances);
    }

    js.job = job_signals(snap);
    if (m_jobs.evaluate(js) == EvalOutcome::SkipLiveRefresh) return;

    LiveSample live{drive.speed_kmh,        drive.gear_str,    drive.fuel,          drive.fuel_cap,
                    drive.damage,           drive.rpm,         drive.wear_engine,   drive.wear_transmission,
                    drive.wear_cabin,       drive.wear_chassis, drive.wear_wheels,  drive.wear_trailer};
    const double now = m_ctx.clock.monotonic();
    if (m_hooks.live_ui_unseen() && now - m_last_live_refresh < UNSEEN_LIVE_REFRESH_S - 1e-9) return;
    m_last_live_refresh = now;
    auto update = m_hooks.update_live_ui;
    m_ctx.ui.post([update, live] { update(live); });
}

void TelemetryListener::speed_rule(double speed_kmh) {
    auto& state = m_ctx.state;
    if (speed_kmh < core::SPEED_WARNING_KMH) return;
    const double now = m_ctx.clock.monotonic();
    if (now - state.last_beep_time.load() < 1.0) return;
    state.last_beep_time = now;
    if (speed_kmh <= core::SPEED_LIMIT_KMH) {
        m_ctx.play_warning_sound(false);
        return;
    }
    m_ctx.play_warning_sound(true);
    bool newly = false;
    {
        std::lock_guard lock(state.job_lock);
        newly = note_over_speed(state.job, speed_kmh);
    }
    m_hooks.save_session_state();  // the record's flag and maximum, at every report
    if (newly) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", speed_kmh);
        post_log(std::string("🚨 ALERTĂ VITEZĂ: Ai depășit 95 km/h (") + buf +
                 " km/h)! Cursa este invalidată și s-au scăzut 3 puncte.");
        m_ctx.ui.post([this] { m_jobs.set_speed_disqualified_alert(true); });
    }
    m_hooks.report_speed_infraction(speed_kmh);
}

}  // namespace calvora::tracker::tracking
