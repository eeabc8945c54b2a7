// Status heartbeat and the maintenance and sanction handlers.
#include "backend/backend_services.h"
#include "backend/reply_values.h"

namespace calvora::tracker::backend {

namespace {

const char* const DEFAULT_MAINTENANCE_MESSAGE =
    "Aplicația este oprită temporar pentru actualizare de către conducere.";
const char* const DEFAULT_SANCTION_MESSAGE = "Accesul tău la tracker a fost restricționat de către conducere!";

// A message member for a dialog: a text of the wrong type falls back like an absent one.
std::string message_or(const Json& reply, const std::string& fallback) {
    if (reply.is_object())
        if (auto it = reply.find("message"); it != reply.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    return fallback;
}

// Gives an empty text for a job that is not an object and for a missing or non-text member, so the
// dialogs can be built from an incomplete job without an exception.
std::string job_text(const Json& job, const char* key) {
    if (!job.is_object()) return {};
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void BackendServices::start_realtime_status_guard() {
    // The thread starts only when claim hands out a generation, and it carries that number so the
    // loop can tell when it is no longer the current one.
    if (auto generation = m_heartbeat.claim())
        m_ctx.threads.start("status-heartbeat", [this, g = *generation] { heartbeat_loop(g); });
}

// Runs on its own thread until its generation ends or a pass reports a sanction. Both ways out
// reach leave.
void BackendServices::heartbeat_loop(std::uint64_t generation) {
    while (m_heartbeat.current(generation)) {
        if (!heartbeat_pass()) break;
        // Waits 5 × 0.5 s = 2.5 s between passes, in short steps so that a loop that is no longer
        // current notices within about half a second.
        for (int step = 0; step < 5; ++step) {
            if (!m_heartbeat.current(generation)) break;
            m_ctx.clock.sleep(0.5);
        }
    }
    m_heartbeat.leave(generation);
}

// One round of the loop. It returns false only after a sanction, which ends the heartbeat; a
// failed request or a malformed reply still returns true. It runs off the UI thread, so the
// handlers that touch the view are posted.
bool BackendServices::heartbeat_pass() {
    auto& s = m_ctx.state;
    const int counter = ++s.heartbeat_counter;
    const bool connected = s.telemetry_connected.load();
    // Without telemetry every pass asks the server. With it only every sixth does, roughly every
    // 15 s (6 × 2.5 s) plus the time of the passes themselves.
    const bool polling = !connected || counter % 6 == 0;
    const bool credentials = !s.api_token.get().empty() || (!s.username.get().empty() && !s.password.get().empty());
    const std::string server = s.server_url.get();

    if (polling && credentials && !server.empty()) {
        try {
            GameStatus game;
            if (m_hooks.detect_game_and_mode) game = m_hooks.detect_game_and_mode();
            const bool in_game = connected && game.is_in_game;
            // Taken before the request and compared after it, so that a reply to an earlier
            // sign-in does not change the state of the current one.
            const std::uint64_t serial = s.sign_in_serial.load();
            const Reply reply =
                m_http.request(server + "/tracker_status.php", heartbeat_body(s, in_game, game), bearer(), 4.0, 2);
            if (reply.json && reply.json->is_object() && !reply.json->empty() && same_sign_in(serial)) {
                const Json& data = *reply.json;
                // Maintenance is tested first and wins when a reply also carries a sanction. A 503
                // counts only when its body is a non-empty JSON object, because of the condition
                // above.
                const bool maintenance = text_equals(data, "code", "tracker_maintenance") || reply.status == 503;
                // A reply that leaves out can_access_tracker is no sanction; the key has to be
                // present with a false value.
                const bool sanction = present_and_falsy(data, "can_access_tracker") ||
                                      text_equals(data, "code", "banned") || text_equals(data, "code", "suspended") ||
                                      text_equals(data, "code", "license_suspended");
                if (maintenance) {
                    // exchange returns the earlier value, so the handler is posted once when
                    // maintenance begins and not on every later reply. The resume branch below
                    // uses the same flag the other way round.
                    if (!s.is_maintenance_paused.exchange(true))
                        m_ctx.ui.post([this, data] { on_maintenance_detected(data); });
                } else if (sanction) {
                    m_ctx.ui.post([this, data] { on_sanction_detected(data); });
                    return false;
                } else {
                    if (s.is_maintenance_paused.exchange(false)) m_ctx.ui.post([this] { on_maintenance_resumed(); });
                    if (auto points = int_member(data, "license_points")) {
                        // A reply without this member keeps the current distance. All three
                        // members are read before anything is stored, so one of the wrong type
                        // throws and leaves the state as it was.
                        const double clean = float_member(data, "clean_recovery_km").value_or(s.clean_recovery_km.load());
                        const std::string number = text_member(data, "license_number").value_or("");
                        // The view is updated only when a value has changed, not on every
                        // heartbeat.
                        if (*points != s.license_points.load() || clean != s.clean_recovery_km.load()) {
                            s.license_points = static_cast<int>(*points);
                            s.clean_recovery_km = clean;
                            const std::string user = s.username.get();
                            const long long p = *points;
                            m_ctx.ui.post([this, user, number, p, clean] { update_driver_points_ui(user, number, p, clean); });
                        }
                    }
                }
            }
            // This stands inside the polling branch. Without telemetry it runs every 8th pass,
            // about every 20 s; with telemetry the counter must divide by both 6 and 8, so every
            // 24th pass, about every 60 s.
            if (counter % 8 == 0 && m_hooks.fetch_online_drivers_list) m_hooks.fetch_online_drivers_list();
            const bool running = m_hooks.is_tracking_running ? m_hooks.is_tracking_running() : s.is_tracking.load();
            if (s.is_logged_in && !s.is_maintenance_paused && !running && m_hooks.start_auto_tracking)
                m_hooks.start_auto_tracking();
        } catch (...) {
            // A malformed reply ends this pass quietly; the loop goes on.
        }
    }
    // Outside the polling branch, so due jobs are tried again on passes that send no heartbeat
    // too, though not during maintenance.
    if (!s.is_maintenance_paused) resend_due_jobs();
    return true;
}

void BackendServices::on_maintenance_detected(const Json& reply) {
    auto& s = m_ctx.state;
    const std::string message = message_or(reply, DEFAULT_MAINTENANCE_MESSAGE);
    bool has_job = false;
    shared::ordered_json job;
    {
        // The job is copied under the lock and used after its release, so saving, logging and
        // building the text do not hold up other threads that need it.
        std::lock_guard lock(s.job_lock);
        has_job = s.job.has_active_job;
        job = s.job.job_data;
    }
    if (has_job) {
        // The session is saved before is_tracking is cleared below, with the argument true, so
        // that the saved job is marked as running.
        if (m_hooks.save_session_state) m_hooks.save_session_state(true);
        m_ctx.log("💾 Cursă activă salvată în siguranță înainte de oprirea tracker-ului!");
    }
    s.is_tracking = false;
    s.live_stream_active = false;
    m_view.set_connection("● OPRIT PENTRU UPDATE", "#ef4444", std::string("#ef4444"));
    m_ctx.log("🛠️ MENTENANȚĂ: " + message);
    std::string job_part;
    if (has_job)
        job_part = "\n\n💾 Cursa ta activă (" + job_text(job, "origin") + " ➔ " + job_text(job, "destination") + ", " +
                   job_text(job, "cargo") +
                   ") a fost SALVATĂ ÎN SIGURANȚĂ pe calculator!\nCând conducerea repornește dispeceratul, cursa va fi "
                   "reluată automat.";
    const std::string text = "🛠️ ANUNȚ CONDUCERE CALVORA:\n\n" + message + job_part +
                             "\n\nVă rugăm să reveniți după finalizarea actualizărilor.";
    // Posted as a task of its own, so this handler finishes before the dialog opens.
    m_ctx.ui.post([this, text] { m_ctx.prompt.show_warning("Aplicație Oprită pentru Update", text); });
}

// heartbeat_pass has already cleared the maintenance flag when this runs. Tracking and the live
// stream, stopped by on_maintenance_detected, are started again before the driver is told.
void BackendServices::on_maintenance_resumed() {
    auto& s = m_ctx.state;
    m_ctx.log("🟢 Serviciile dispeceratului Calvora au fost repornite!");
    m_view.set_connection("● CONECTAT (SERVER)", "#10b981", std::string("#10b981"));
    if (m_hooks.start_auto_tracking) m_hooks.start_auto_tracking();
    start_live_telemetry_stream();
    bool has_job = false;
    shared::ordered_json job;
    {
        std::lock_guard lock(s.job_lock);
        has_job = s.job.has_active_job;
        job = s.job.job_data;
    }
    std::string text =
        "🟢 DISPECERAT OPERAȚIONAL!\n\nLucrările de mentenanță / update au fost finalizate de conducere.\nAplicația "
        "este din nou complet operațională!";
    if (has_job)
        text += "\n\n🚚 Cursa ta activă (" + job_text(job, "origin") + " ➔ " + job_text(job, "destination") + ", " +
                job_text(job, "cargo") + ") este activă și protejată.\nDrum bun în continuare!";
    m_ctx.ui.post([this, text] { m_ctx.prompt.show_info("Dispecerat Repornit", text); });
}

void BackendServices::on_sanction_detected(const Json& reply) {
    auto& s = m_ctx.state;
    const double now = m_ctx.clock.monotonic();
    const double last = s.last_sanction_alert_time.load();
    // A stored time of 0.0 means that no alert has been shown yet, so the first one passes
    // whatever the clock reads.
    if (last != 0.0 && now - last < SANCTION_DIALOG_GAP) return;
    s.last_sanction_alert_time = now;

    const std::string message = message_or(reply, DEFAULT_SANCTION_MESSAGE);
    s.is_tracking = false;
    s.is_logged_in = false;
    // Moves on to a new sign-in number, so that a reply still under way for the old one no longer
    // matches.
    ++s.sign_in_serial;
    s.heartbeat_active = false;
    if (m_hooks.close_phone_process) m_hooks.close_phone_process();

    m_view.set_login_button({std::string("🎮  CONECTARE & LANSEAZĂ COCKPIT ➔"), true, std::string("#dc2626"),
                             std::string("#ffffff")});
    m_view.set_logout_button({std::nullopt, false, std::string("#121929"), std::string("#64748b")});
    const SanctionKind kind = sanction_kind(reply);
    m_view.set_connection("● DECONECTAT (STANDBY)", "#94a3b8", std::nullopt);
    m_view.set_driver_status(kind.status_text, kind.colour);
    m_view.show_login_screen();
    m_view.set_login_message("🚨 " + kind.status_text + ": " + message, kind.colour);
    m_ctx.log("🚨 [SANCȚIUNE APLICATĂ] " + message);
    m_ctx.play_warning_sound(true);
    // Raising the window is only a help to the driver; if it fails, the error dialog below must
    // still appear.
    try {
        m_view.bring_to_front();
    } catch (...) {
    }
    m_ctx.prompt.show_error(kind.title, message + "\n\nTracker-ul a fost oprit și deconectat automat.");
}

}  // namespace calvora::tracker::backend
