// Job submission (with the outbox for jobs that got no verdict) and speed-infraction reports.
#include <cmath>
#include <random>
#include <sstream>
#include <iomanip>

#include "backend/backend_services.h"
#include "backend/reply_values.h"
#include "core/driving_rules.h"

namespace calvora::tracker::backend {

namespace {

// A present member is sent as it is; an absent one takes the default.
Json value_or(const Json& job, const char* key, const Json& fallback) {
    auto it = job.find(key);
    // A member stored as null counts as present, so null is sent and not the fallback.
    return it == job.end() ? fallback : *it;
}

// True only for a present false or a numeric zero. A missing key, null or the string "0" is not a
// refusal, so a reply that leaves the member out never triggers a sanction through it.
bool is_false(const Json& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end()) return false;
    return (it->is_boolean() && !it->get<bool>()) || (it->is_number() && it->get<double>() == 0.0);
}

std::string points_word(long long n) { return n == 1 ? "punct" : "puncte"; }

// Joins four random values, each padded to 8 hex digits, so 0x1a2b is written as 00001a2b. setw
// lasts for one output and must be repeated in the loop; hex and the fill character persist.
std::string local_signature() {
    std::random_device rd;
    std::ostringstream out;
    out << "local-" << std::hex << std::setfill('0');
    for (int i = 0; i < 4; ++i) out << std::setw(8) << rd();
    return out.str();
}

bool no_verdict(int status) { return status == 0 || status == 429 || (status >= 500 && status <= 599); }

}  // namespace

// Turns the current job state into an outbox entry: copies the fields under the job lock, builds
// the members in the order they are sent, then stores the entry. Without an origin or a
// destination it returns nullopt and keeps nothing.
std::optional<std::string> BackendServices::keep_delivered_job(const std::string& job_sig) {
    auto& s = m_ctx.state;
    Json record;
    double max_reached = 0.0;
    bool flagged = false;
    {
        // The three fields are copied together so they describe the same job. The lock ends with
        // this block, so the disk write further down does not hold up other users of the job.
        std::lock_guard lock(s.job_lock);
        record = s.job.job_data;
        max_reached = s.job.max_speed_reached;
        flagged = s.job.is_disqualified_for_speed;
    }
    if (!record.is_object()) record = Json::object();

    const std::string origin = record_text(record, "origin");
    const std::string destination = record_text(record, "destination");
    if (origin.empty() || destination.empty()) return std::nullopt;
    // Takes the higher of the record's maximum and the separately tracked one: 88.2 and 91.3 give
    // 91.3. The rounded value is both sent and compared with the limit, so figure and verdict
    // agree.
    const double max_speed = round_to(std::max(record_number(record, "max_speed"), max_reached), 1);
    // Any one of three signs disqualifies the job: the record's own member, the live flag, or the
    // maximum speed over the limit.
    const bool verdict = (record.contains("disqualified") && truthy(record["disqualified"])) || flagged || max_speed > core::SPEED_LIMIT_KMH;

    double hours = 0.0;
    // Without a shift start the time stays 0. A clock set back would give a negative span, which
    // is cut to 0; 5400 s becomes 1.5 hours.
    if (auto start = s.shift_start_time.get()) hours = round_to(std::max(0.0, m_ctx.clock.now() - *start) / 3600.0, 4);

    Json job = Json::object();
    job["origin"] = origin;
    job["destination"] = destination;
    job["origin_company"] = record_text(record, "origin_company");
    job["destination_company"] = record_text(record, "destination_company");
    job["cargo"] = value_or(record, "cargo", "Marfă Generală");
    job["distance"] = value_or(record, "distance", 500.0);
    job["earnings"] = value_or(record, "earnings", 15000.0);
    job["truck"] = value_or(record, "truck", "Camion Companie");
    // The same value goes out under both names, including the fallback when the record has no
    // truck.
    job["truck_name"] = job["truck"];
    job["damage"] = round_to(record_number(record, "damage"), 1);
    job["max_speed"] = max_speed;
    job["disqualified"] = verdict;
    job["drive_time_hours"] = hours;
    job["notes"] = std::string("Înregistrat prin Calvora Tracker v") + shared::CURRENT_VERSION + " (Max: " +
                   fixed(max_speed, 1) + " km/h)";

    OutboxEntry entry;
    entry.username = s.username.get();
    // The signature chosen here is the entry's key in the outbox, which is why it is returned: the
    // caller cannot know a locally made one.
    entry.job_sig = job_sig.empty() ? local_signature() : job_sig;
    entry.job = std::move(job);
    entry.next_attempt_at = m_ctx.clock.now();
    // The address at delivery time stays with the job, so changing the server setting later does
    // not send it elsewhere.
    entry.api_url = s.server_url.get();
    // A failed write is only reported: the entry is in memory and can still be sent during this
    // run.
    if (!m_outbox.add(entry))
        log_later("⚠️ Cursa " + origin + " ➔ " + destination +
                  " nu a putut fi salvată pe disc pentru retrimitere: se trimite doar din memorie.");
    return entry.job_sig;
}

// Looks for the job the delivery step stored and keeps it now if it is not there. When nothing can
// be kept, it returns without touching the display.
void BackendServices::submit_completed_job(const std::string& job_sig) {
    std::optional<OutboxEntry> entry = job_sig.empty() ? std::nullopt : m_outbox.find(job_sig);
    if (!entry) {
        const auto kept = keep_delivered_job(job_sig);
        if (kept) entry = m_outbox.find(*kept);
    }
    if (!entry) return;

    m_view.set_route_progress(1.0);
    if (m_hooks.sync_hud_overlay) m_hooks.sync_hud_overlay();
    m_ctx.log("🏁 Livrare finalizată! Se transmite pe server: " + record_text(entry->job, "origin") + " ➔ " +
              record_text(entry->job, "destination") + "...");
    refresh_waiting_jobs_line();
    // Only the signature crosses to the worker, which reads the entry from the outbox again. The
    // job still carries the mark set by add, so no begin_send is needed here.
    m_ctx.threads.start("job-submission", [this, sig = entry->job_sig] { send_job(sig, true); });
}

namespace {

enum class JobAnswer { Verdict, NoVerdict, StaleSignIn, Refused };

// A reply body that names a verdict wins over its HTTP status; without one, no reply, 429 and
// 5xx are worth another try, and 401/403 wait for the next sign-in.
JobAnswer classify(const Reply& reply) {
    // The body is read before the status: a 500 with status "rejected" is a verdict and is not
    // retried, and a 403 with can_access_tracker false is a sanction, not an old sign-in.
    if (reply.json && reply.json->is_object()) {
        const Json& r = *reply.json;
        const auto points = int_member(r, "license_points");
        if (text_equals(r, "status", "success") || text_equals(r, "status", "rejected") ||
            is_false(r, "can_access_tracker") || text_equals(r, "license_status", "suspended") || (points && *points <= 0))
            return JobAnswer::Verdict;
    }
    if (no_verdict(reply.status)) return JobAnswer::NoVerdict;
    if (reply.status == 401 || reply.status == 403) return JobAnswer::StaleSignIn;
    // What remains has an answer but no known verdict, such as a 404 or a 200 with an unfamiliar
    // body. Trying again is not expected to help, so the caller drops the job from the outbox.
    return JobAnswer::Refused;
}

}  // namespace

// Runs on a worker, for an entry already marked as being sent. After the request, each outcome
// must end in postpone, hold_until_next_sign_in or remove; otherwise the mark would stay and the
// job would not be picked again in this run. `first` affects only the log lines, so automatic
// retries stay quiet unless saving fails.
void BackendServices::send_job(const std::string& job_sig, bool first) {
    auto& s = m_ctx.state;
    const auto entry = m_outbox.find(job_sig);
    if (!entry) return;
    // Read before the credentials. If the sign-in changes in between or during the request, the
    // number no longer matches and the outcome is not shown to the new driver.
    const std::uint64_t serial = s.sign_in_serial.load();
    Json body = Json::object();
    // Credentials come from the current sign-in, not from the entry, so a job kept across a
    // restart goes out with a fresh token.
    body["token"] = s.api_token.get();
    body["username"] = s.username.get();
    body["password"] = s.password.get();
    for (const auto& [key, value] : entry->job.items()) body[key] = value;
    // Last member: lets the backend drop a second copy of the same job.
    body["job_sig"] = entry->job_sig;
    // The job goes to the backend it was delivered for; the current address serves only entries
    // that carry none.
    const std::string server = entry->api_url.empty() ? s.server_url.get() : entry->api_url;

    const Reply reply = m_http.request(server + "/tracker_job.php", body, bearer(), 10.0, 2);
    const std::string route = record_text(entry->job, "origin") + " ➔ " + record_text(entry->job, "destination");
    switch (classify(reply)) {
        case JobAnswer::NoVerdict: {
            const bool saved = m_outbox.postpone(job_sig, m_ctx.clock.now());
            if (!saved)
                log_later("⚠️ Cursa " + route + " nu a putut fi salvată pe disc pentru retrimitere.");
            else if (first)
                log_later("📤 Serverul nu a răspuns: cursa " + route + " a fost păstrată și va fi retrimisă automat.");
            return;
        }
        case JobAnswer::StaleSignIn:
            // Holds against the number read before the request: if the driver signed in again
            // meanwhile, the hold is already out of date and the job can go out on the next pass.
            m_outbox.hold_until_next_sign_in(job_sig, serial);
            if (first)
                log_later("🔑 Serverul a refuzat autentificarea: cursa " + route +
                          " a fost păstrată și va fi retrimisă după următoarea conectare.");
            return;
        case JobAnswer::Verdict:
        case JobAnswer::Refused:
            break;
    }
    // Removed before anything is shown, so an error while handling the reply cannot cause the job
    // to be sent again.
    m_outbox.remove(job_sig);
    // Recorded ahead of the sign-in check below, so the logbook hook receives the verdict even
    // when the driver has signed out or changed.
    record_job_verdict(m_hooks.record_job_verdict, *entry, reply.json);
    refresh_waiting_jobs_line();
    // The verdict belongs to the sign-in that sent it, and is shown once.
    if (!same_sign_in(serial)) return;
    {
        std::lock_guard lock(m_verdicts_mutex);
        // insert returns false for a signature already shown, so a second verdict on the same job
        // does not repeat the dialogs or the points update.
        if (!m_verdicts_shown.insert(job_sig).second) return;
    }
    const bool verdict = entry->job.contains("disqualified") && truthy(entry->job["disqualified"]);
    const JobSubmission sub{entry->job, verdict, entry->job_sig, entry->username};
    try {
        // A reply without JSON is handled as an empty object: a disqualified job then takes the
        // rejected branch, any other just logs the server line.
        handle_job_reply(sub, reply.json.value_or(Json::object()));
    } catch (const std::exception& e) {
        log_later(std::string("Eroare transmitere telemetrie: ") + e.what());
    }
}

void BackendServices::refresh_waiting_jobs_line() {
    const auto n = static_cast<long long>(m_outbox.waiting_for_other_backends(m_ctx.state.server_url.get()));
    // exchange stores the new count and returns the old one in a single step, so calls from
    // different threads post only when the number changes. A count of 0 posts an empty text, which
    // hides the line.
    if (m_waiting_shown.exchange(n) == n) return;
    const std::string text = n > 0 ? "📤 Curse livrate în așteptare pentru alt server: " + std::to_string(n) : "";
    m_ctx.ui.post([this, text] { m_view.set_waiting_jobs(text); });
}

// Clears what belonged to the submitted job, through the job engine. Returns false (and touches
// nothing) when the job engine has started another job since: that job's fields and saved state
// stay.
bool BackendServices::reset_submitted_job(const JobSubmission& sub, bool full) {
    // A missing hook counts as not ours. The order matters: the saved session is cleared only
    // after the job engine accepts the signature, or a job started since would lose its saved
    // state.
    if (!m_hooks.settle_submitted_job || !m_hooks.settle_submitted_job(sub.job_sig, full)) return false;
    if (m_hooks.clear_session_state) m_hooks.clear_session_state();
    return true;
}

// Runs on the sending worker: updates the licence state, then takes the first matching branch of
// sanction, success, rejection or plain log line. Window changes are posted to the UI thread with
// the values they need already captured.
void BackendServices::handle_job_reply(const JobSubmission& sub, const Json& reply) {
    auto& s = m_ctx.state;
    if (!reply.is_object()) throw MalformedReply("răspunsul serverului nu este un obiect JSON");

    const auto points = int_member(reply, "license_points");
    // Stored before the branches, since the success text below reads the points back from the
    // state. Members missing from the reply leave the previous values in place.
    if (points) s.license_points = static_cast<int>(*points);
    if (auto clean = float_member(reply, "clean_recovery_km")) s.clean_recovery_km = *clean;
    {
        const std::string user = s.username.get();
        const std::string number = s.license_number.get();
        const long long p = s.license_points.load();
        const double c = s.clean_recovery_km.load();
        m_ctx.ui.post([this, user, number, p, c] { update_driver_points_ui(user, number, p, c); });
    }

    // Tested before the status, so a reply with status "success" and license_points 0 is handled
    // as a sanction and shows no congratulations.
    const bool sanction =
        is_false(reply, "can_access_tracker") || text_equals(reply, "license_status", "suspended") || (points && *points <= 0);
    if (sanction) {
        const bool ours = reset_submitted_job(sub, false);
        m_ctx.ui.post([this, reply, ours] {
            // The alert is switched off only when the job fields were still this job's; otherwise
            // it may belong to the next job.
            if (ours && m_hooks.set_speed_disqualified_alert) m_hooks.set_speed_disqualified_alert(false);
            on_sanction_detected(reply);
        });
        return;
    }

    const std::string message = text_member(reply, "message").value_or("");
    const std::string origin = record_text(sub.job, "origin");
    const std::string destination = record_text(sub.job, "destination");

    if (text_equals(reply, "status", "success")) {
        // Passing true also closes the job itself, while the sanction and rejection branches only
        // have its speed record cleared.
        const bool ours = reset_submitted_job(sub, true);
        const long long award = int_member(reply, "awarded_points").value_or(0);
        const long long lp = s.license_points.load();
        const double clean = s.clean_recovery_km.load();
        std::string text = "Felicitări!\n\nCursa " + origin + " ➔ " + destination + " (" +
                           std::to_string(whole_clamped(record_number(sub.job, "distance"))) +
                           " km) a fost validată cu succes în contul tău!";
        // An award replaces the progress text. Without one, progress appears only for 1 to 14
        // points, since a full licence of 15 has nothing to recover.
        if (award > 0) {
            text += "\n\n🎉 RECOMPENSĂ DEBLOCATĂ: " + upper_utf8("+" + std::to_string(award) + " " + points_word(award)) +
                    " PE PERMIS!\nAi atins pragul de 2000 km curați cumulați!";
        } else if (lp >= 1 && lp <= 14) {
            const int gain = recovery_gain(lp);
            // With 1250.5 clean km the text shows 749.5 km to go; max keeps the remainder at 0
            // once the total passes 2000.
            text += "\n\n🛡️ Fond Anduranță Puncte:\n" + fixed(clean, 1) + " / 2000.0 km curați acumulați.\n👉 Mai ai de parcurs: " +
                    fixed(std::max(0.0, 2000.0 - clean), 1) + " km până la primirea a +" + std::to_string(gain) + " " +
                    points_word(gain) + " (până la 15/15)!";
        }
        m_ctx.ui.post([this, ours, message, text] {
            // The dashboard is reset only if no other job has started; the log line and the dialog
            // appear either way, as they concern the finished job.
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

    // Reached only when the status is not "success", so the server's acceptance outranks the local
    // disqualification. A disqualified job whose reply names no status still ends here as
    // rejected.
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

    // No known verdict and no disqualification: the message is logged, and the job fields and
    // saved session are left alone.
    m_ctx.ui.post([this, message] { m_ctx.log("Răspuns server: " + message); });
}

void BackendServices::resend_due_jobs() {
    auto& s = m_ctx.state;
    // Comes before the sign-in checks, so the line follows the outbox even while nobody is signed
    // in.
    refresh_waiting_jobs_line();
    const std::string server = s.server_url.get();
    if (!s.is_logged_in || server.empty()) return;
    const std::string user = s.username.get();
    if (user.empty()) return;
    auto due = m_outbox.due(user, server, m_ctx.clock.now(), s.sign_in_serial.load());
    // The busy flag is tested last, so it is set only when a worker is about to start; an earlier
    // return leaves it free for the next pass.
    if (due.empty() || m_outbox_busy.exchange(true)) return;
    m_ctx.threads.start("outbox-resend", [this, user, due = std::move(due)] {
        for (const auto& e : due) {
            // Checked again before each job, as a send can take seconds. After a sign-out or a
            // change of driver the remaining jobs stay in the outbox, unmarked, for a later pass.
            if (!m_ctx.state.is_logged_in || m_ctx.state.username.get() != user) break;
            // The list is a copy made earlier; begin_send skips a job that has since been removed
            // or is being sent elsewhere.
            if (m_outbox.begin_send(e.job_sig)) send_job(e.job_sig, false);
        }
        m_outbox_busy = false;
    });
}

// The job engine has marked the job (flag, record, alert, session file) before this call: the
// report only reads the job, and goes out at most once per 30 s.
void BackendServices::report_speed_infraction(double speed) {
    auto& s = m_ctx.state;
    const double now = m_ctx.clock.monotonic();
    const double last = s.last_speed_infraction_reported.load();
    // 0 means nothing has been reported yet. With the last report at 100 s, a call at 129 s is
    // dropped and one at 130 s goes out. The monotonic clock keeps changes of the wall time out of
    // this.
    if (last != 0.0 && now - last < INFRACTION_REPORT_GAP) return;
    // Stamped before the request, so a report that fails also uses up the 30 s gap.
    s.last_speed_infraction_reported = now;
    Json job;
    std::string sig;
    {
        std::lock_guard lock(s.job_lock);
        job = s.job.job_data;
        sig = s.job.current_job_sig;
    }
    if (!job.is_object()) job = Json::object();
    // One overspeed, one deduction: the backend counts a report once per this value, however
    // often the report is retried.
    sig += "@" + fixed(speed, 1) + "@" + std::to_string(whole_clamped(m_ctx.clock.now()));
    m_ctx.threads.start("speed-infraction", [this, speed, job = std::move(job), sig = std::move(sig)] {
        infraction_reporter(speed, job, sig);
    });
}

// Sends one report and applies the answer. Unlike a delivered job, a report that fails is not
// stored for later.
void BackendServices::infraction_reporter(double speed, shared::ordered_json job, const std::string& infraction_sig) {
    auto& s = m_ctx.state;
    const std::uint64_t serial = s.sign_in_serial.load();
    Json body = Json::object();
    body["username"] = s.username.get();
    body["password"] = s.password.get();
    body["token"] = s.api_token.get();
    body["speed"] = round_to(speed, 1);
    body["origin"] = record_text(job, "origin");
    body["destination"] = record_text(job, "destination");
    body["cargo"] = record_text(job, "cargo");
    body["infraction_sig"] = infraction_sig;
    const Reply reply = m_http.request(s.server_url.get() + "/tracker_speed_infraction.php", body, bearer(), 8.0, 2);
    try {
        // An answer that arrives after the sign-in changed is dropped, so one driver's points are
        // never written over another's.
        if (!reply.json || !reply.json->is_object() || !same_sign_in(serial)) return;
        const Json& data = *reply.json;
        const bool suspended_status = text_equals(data, "status", "license_suspended");
        if (!text_equals(data, "status", "success") && !suspended_status) return;
        // A reply without license_points keeps the current number, and one without `deducted`
        // counts as no deduction.
        const long long points = int_member(data, "license_points").value_or(s.license_points.load());
        const long long deducted = int_member(data, "deducted").value_or(0);
        s.license_points = static_cast<int>(points);
        // Called for a deduction of 0 too; only the log line further down needs more than 0.
        if (m_hooks.record_infraction) m_hooks.record_infraction(infraction_sig, deducted);
        const std::string licence_status = text_member(data, "license_status").value_or("active");
        const std::string user = s.username.get();
        const std::string number = s.license_number.get();
        // nullopt leaves the clean kilometres as they are, since this exchange does not read them
        // from the reply.
        m_ctx.ui.post([this, user, number, points] { update_driver_points_ui(user, number, points, std::nullopt); });
        if (deducted > 0) {
            const std::string line = "📉 SANCȚIUNE SERVER CONFIRMATĂ: -" + std::to_string(deducted) + " " +
                                     points_word(deducted) + " pentru viteză (" + fixed(speed, 1) +
                                     " km/h)! Puncte rămase: " + std::to_string(points) + "/15.";
            m_ctx.ui.post([this, line] { m_ctx.log(line); });
        }
        // Any one sign is enough: {"status": "success", "license_points": 0} still opens the
        // sanction. A missing license_status was read as "active" and triggers nothing by itself.
        if (licence_status == "suspended" || points <= 0 || is_false(data, "can_access_tracker") || suspended_status)
            m_ctx.ui.post([this, data] { on_sanction_detected(data); });
    } catch (const std::exception& e) {
        const std::string line = std::string("Notificare viteză rețea: ") + e.what();
        m_ctx.ui.post([this, line] { m_ctx.log(line); });
    }
}

}  // namespace calvora::tracker::backend
