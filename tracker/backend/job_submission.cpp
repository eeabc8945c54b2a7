// Job submission (with the outbox for jobs that got no verdict) and speed-infraction reports.
#include <cmath>
#include <random>
#include <sstream>
#include <iomanip>

#include "backend/backend_services.h"
#include "backend/reply_values.h"

namespace calvora::tracker::backend {

namespace {

std::string text_of(const Json& job, const char* key) {
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_of(const Json& job, const char* key) {
    auto it = job.find(key);
    if (it == job.end() || !it->is_number()) return 0.0;
    const double d = it->get<double>();
    return std::isfinite(d) ? d : 0.0;
}

// A present member is sent as it is; an absent one takes the default.
Json value_or(const Json& job, const char* key, const Json& fallback) {
    auto it = job.find(key);
    return it == job.end() ? fallback : *it;
}

bool is_false(const Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end()) return false;
    return (it->is_boolean() && !it->get<bool>()) || (it->is_number() && it->get<double>() == 0.0);
}

std::string points_word(long long n) { return n == 1 ? "punct" : "puncte"; }

std::string local_signature() {
    std::random_device rd;
    std::ostringstream out;
    out << "local-" << std::hex << std::setfill('0');
    for (int i = 0; i < 4; ++i) out << std::setw(8) << rd();
    return out.str();
}

bool no_verdict(int status) { return status == 0 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

void BackendServices::submit_completed_job(const std::string& job_sig) {
    auto& s = m_ctx.state;
    Json record;
    double max_reached = 0.0;
    bool flagged = false;
    {
        std::lock_guard lock(s.job_lock);
        record = s.job.job_data;
        max_reached = s.job.max_speed_reached;
        flagged = s.job.is_disqualified_for_speed;
    }
    if (!record.is_object()) record = Json::object();

    const std::string origin = text_of(record, "origin");
    const std::string destination = text_of(record, "destination");
    const double max_speed = round_to(std::max(number_of(record, "max_speed"), max_reached), 1);
    const bool verdict = (record.contains("disqualified") && truthy(record["disqualified"])) || flagged || max_speed > 95.0;
    if (origin.empty() || destination.empty()) return;

    double hours = 0.0;
    if (auto start = s.shift_start_time.get()) hours = round_to(std::max(0.0, m_ctx.clock.now() - *start) / 3600.0, 4);

    Json job = Json::object();
    job["origin"] = origin;
    job["destination"] = destination;
    job["origin_company"] = text_of(record, "origin_company");
    job["destination_company"] = text_of(record, "destination_company");
    job["cargo"] = value_or(record, "cargo", "Marfă Generală");
    job["distance"] = value_or(record, "distance", 500.0);
    job["earnings"] = value_or(record, "earnings", 15000.0);
    job["truck"] = value_or(record, "truck", "Camion Companie");
    job["truck_name"] = job["truck"];
    job["damage"] = round_to(number_of(record, "damage"), 1);
    job["max_speed"] = max_speed;
    job["disqualified"] = verdict;
    job["drive_time_hours"] = hours;
    job["notes"] = std::string("Înregistrat prin Calvora Tracker v") + shared::CURRENT_VERSION + " (Max: " +
                   fixed(max_speed, 1) + " km/h)";

    m_view.set_route_progress(1.0);
    {
        std::lock_guard lock(s.job_lock);
        s.job.remaining_route_km = 0.0;
    }
    if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
    m_ctx.log("🏁 Livrare finalizată! Se transmite pe server: " + origin + " ➔ " + destination + "...");

    JobSubmission sub{std::move(job), verdict, job_sig.empty() ? local_signature() : job_sig, s.username.get()};
    m_ctx.threads.start("job-submission", [this, sub = std::move(sub)]() mutable { send_job(std::move(sub), false); });
}

void BackendServices::send_job(JobSubmission sub, bool from_outbox) {
    auto& s = m_ctx.state;
    Json body = Json::object();
    body["token"] = s.api_token.get();
    body["username"] = s.username.get();
    body["password"] = s.password.get();
    for (const auto& [key, value] : sub.job.items()) body[key] = value;
    // Last member: lets the backend drop a second copy of the same job.
    body["job_sig"] = sub.job_sig;

    const Reply reply = m_http.request(s.server_url.get() + "/tracker_job.php", body, bearer(), 10.0, 2);
    if (no_verdict(reply.status)) {
        const double now = m_ctx.clock.now();
        if (from_outbox) {
            m_outbox.postpone(sub.job_sig, now);
            return;
        }
        m_outbox.add(sub.username, sub.job_sig, sub.job, now);
        const std::string line = "📤 Serverul nu a răspuns: cursa " + text_of(sub.job, "origin") + " ➔ " +
                                 text_of(sub.job, "destination") + " a fost păstrată și va fi retrimisă automat.";
        m_ctx.ui.post([this, line] { m_ctx.log(line); });
        return;
    }
    if (from_outbox) m_outbox.remove(sub.job_sig);
    try {
        handle_job_reply(sub, reply.json.value_or(Json::object()));
    } catch (const std::exception& e) {
        const std::string line = std::string("Eroare transmitere telemetrie: ") + e.what();
        m_ctx.ui.post([this, line] { m_ctx.log(line); });
    }
}

// Clears what belonged to the submitted job. Returns false (and touches nothing) when the job
// engine has started another job since: that job's fields and saved state stay.
bool BackendServices::reset_submitted_job(const JobSubmission& sub, bool full) {
    auto& s = m_ctx.state;
    {
        std::lock_guard lock(s.job_lock);
        if (s.job.has_active_job && s.job.current_job_sig != sub.job_sig) return false;
        s.job.is_disqualified_for_speed = false;
        s.job.max_speed_reached = 0.0;
        if (full) {
            s.job.has_active_job = false;
            s.job.job_data = Json::object();
            s.job.current_job_route_key.clear();
            s.job.current_job_sig.clear();
        }
    }
    if (m_hooks.clear_session_state) m_hooks.clear_session_state();
    return true;
}

void BackendServices::handle_job_reply(const JobSubmission& sub, const Json& reply) {
    auto& s = m_ctx.state;
    if (!reply.is_object()) throw MalformedReply("răspunsul serverului nu este un obiect JSON");

    const auto points = int_member(reply, "license_points");
    if (points) s.license_points = static_cast<int>(*points);
    if (auto clean = float_member(reply, "clean_recovery_km")) s.clean_recovery_km = *clean;
    {
        const std::string user = s.username.get();
        const std::string number = s.license_number.get();
        const long long p = s.license_points.load();
        const double c = s.clean_recovery_km.load();
        m_ctx.ui.post([this, user, number, p, c] { update_driver_points_ui(user, number, p, c); });
    }

    const bool sanction =
        is_false(reply, "can_access_tracker") || text_equals(reply, "license_status", "suspended") || (points && *points <= 0);
    if (sanction) {
        const bool ours = reset_submitted_job(sub, false);
        m_ctx.ui.post([this, reply, ours] {
            if (ours && m_hooks.set_speed_disqualified_alert) m_hooks.set_speed_disqualified_alert(false);
            on_sanction_detected(reply);
        });
        return;
    }

    const std::string message = text_member(reply, "message").value_or("");
    const std::string origin = text_of(sub.job, "origin");
    const std::string destination = text_of(sub.job, "destination");

    if (text_equals(reply, "status", "success")) {
        const bool ours = reset_submitted_job(sub, true);
        const long long award = int_member(reply, "awarded_points").value_or(0);
        const long long lp = s.license_points.load();
        const double clean = s.clean_recovery_km.load();
        std::string text = "Felicitări!\n\nCursa " + origin + " ➔ " + destination + " (" +
                           std::to_string(whole_clamped(number_of(sub.job, "distance"))) +
                           " km) a fost validată cu succes în contul tău!";
        if (award > 0) {
            text += "\n\n🎉 RECOMPENSĂ DEBLOCATĂ: " + upper_utf8("+" + std::to_string(award) + " " + points_word(award)) +
                    " PE PERMIS!\nAi atins pragul de 2000 km curați cumulați!";
        } else if (lp >= 1 && lp <= 14) {
            const int gain = recovery_gain(lp);
            text += "\n\n🛡️ Fond Anduranță Puncte:\n" + fixed(clean, 1) + " / 2000.0 km curați acumulați.\n👉 Mai ai de parcurs: " +
                    fixed(std::max(0.0, 2000.0 - clean), 1) + " km până la primirea a +" + std::to_string(gain) + " " +
                    points_word(gain) + " (până la 15/15)!";
        }
        m_ctx.ui.post([this, ours, message, text] {
            if (ours) {
                if (m_hooks.set_speed_disqualified_alert) m_hooks.set_speed_disqualified_alert(false);
                m_view.show_job_closed({"0.0 KM/H", "#ffffff", "✅ Cursă finalizată cu succes! Așteptare cursă nouă...",
                                        "#10b981",
                                        "Fără încărcătură  |  Camion liber de cursă (Conducere Liberă)  |  Radar activ",
                                        "#7a8fa9", "Cursă Finalizată", "#064e3b", "#34d399", 0.0});
                if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
            }
            m_ctx.log("✅ SUCCES: " + message);
            m_ctx.prompt.show_info("Cursă Finalizată cu Succes!", text);
        });
        return;
    }

    if (text_equals(reply, "status", "rejected") || sub.verdict) {
        const bool ours = reset_submitted_job(sub, false);
        m_ctx.ui.post([this, ours, message] {
            if (ours) {
                if (m_hooks.set_speed_disqualified_alert) m_hooks.set_speed_disqualified_alert(false);
                m_view.show_job_closed({"0.0 KM/H", "#ffffff", "⚠️ Cursă încheiată. Așteptare cursă nouă...", "#ef4444",
                                        "Fără încărcătură  |  Camion liber de cursă  |  Radar activ", "#7a8fa9",
                                        "Liber de Cursă", "#1e293b", "#94a3b8", 0.0});
                if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
            }
            m_ctx.log("❌ CURSĂ RESPINSĂ: " + message);
            m_ctx.prompt.show_warning("Cursă Respinsă!", "Atenție!\n\n" + message);
        });
        return;
    }

    m_ctx.ui.post([this, message] { m_ctx.log("Răspuns server: " + message); });
}

void BackendServices::resend_due_jobs() {
    auto& s = m_ctx.state;
    if (!s.is_logged_in || s.server_url.get().empty()) return;
    const std::string user = s.username.get();
    if (user.empty()) return;
    auto due = m_outbox.due(user, m_ctx.clock.now());
    if (due.empty() || m_outbox_busy.exchange(true)) return;
    m_ctx.threads.start("outbox-resend", [this, user, due = std::move(due)] {
        for (const auto& e : due) {
            if (!m_ctx.state.is_logged_in || m_ctx.state.username.get() != user) break;
            const bool verdict = e.job.contains("disqualified") && truthy(e.job["disqualified"]);
            send_job({e.job, verdict, e.job_sig, e.username}, true);
        }
        m_outbox_busy = false;
    });
}

void BackendServices::report_speed_infraction(double speed) {
    auto& s = m_ctx.state;
    Json job;
    {
        std::lock_guard lock(s.job_lock);
        s.job.is_disqualified_for_speed = true;
        if (s.job.job_data.is_object()) {
            s.job.job_data["disqualified"] = true;
            if (speed > number_of(s.job.job_data, "max_speed")) s.job.job_data["max_speed"] = round_to(speed, 1);
        }
        job = s.job.job_data;
    }
    if (m_hooks.save_session_state) m_hooks.save_session_state(std::nullopt);  // keeps the current tracking flag
    m_ctx.ui.post([this] {
        if (m_hooks.set_speed_disqualified_alert) m_hooks.set_speed_disqualified_alert(true);
    });

    const double now = m_ctx.clock.monotonic();
    const double last = s.last_speed_infraction_reported.load();
    if (last != 0.0 && now - last < INFRACTION_REPORT_GAP) return;
    s.last_speed_infraction_reported = now;
    if (!job.is_object()) job = Json::object();
    m_ctx.threads.start("speed-infraction", [this, speed, job = std::move(job)] { infraction_reporter(speed, job); });
}

void BackendServices::infraction_reporter(double speed, shared::ordered_json job) {
    auto& s = m_ctx.state;
    Json body = Json::object();
    body["username"] = s.username.get();
    body["password"] = s.password.get();
    body["token"] = s.api_token.get();
    body["speed"] = round_to(speed, 1);
    body["origin"] = text_of(job, "origin");
    body["destination"] = text_of(job, "destination");
    body["cargo"] = text_of(job, "cargo");
    const Reply reply = m_http.request(s.server_url.get() + "/tracker_speed_infraction.php", body, bearer(), 8.0, 2);
    try {
        if (!reply.json || !reply.json->is_object()) return;
        const Json& data = *reply.json;
        const bool suspended_status = text_equals(data, "status", "license_suspended");
        if (!text_equals(data, "status", "success") && !suspended_status) return;
        const long long points = int_member(data, "license_points").value_or(s.license_points.load());
        const long long deducted = int_member(data, "deducted").value_or(0);
        s.license_points = static_cast<int>(points);
        const std::string licence_status = text_member(data, "license_status").value_or("active");
        const std::string user = s.username.get();
        const std::string number = s.license_number.get();
        m_ctx.ui.post([this, user, number, points] { update_driver_points_ui(user, number, points, std::nullopt); });
        if (deducted > 0) {
            const std::string line = "📉 SANCȚIUNE SERVER CONFIRMATĂ: -" + std::to_string(deducted) + " " +
                                     points_word(deducted) + " pentru viteză (" + fixed(speed, 1) +
                                     " km/h)! Puncte rămase: " + std::to_string(points) + "/15.";
            m_ctx.ui.post([this, line] { m_ctx.log(line); });
        }
        if (licence_status == "suspended" || points <= 0 || is_false(data, "can_access_tracker") || suspended_status)
            m_ctx.ui.post([this, data] { on_sanction_detected(data); });
    } catch (const std::exception& e) {
        const std::string line = std::string("Notificare viteză rețea: ") + e.what();
        m_ctx.ui.post([this, line] { m_ctx.log(line); });
    }
}

}  // namespace calvora::tracker::backend
