// Saving, clearing and restoring the session file.
#include "core/session_file.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/json_writers.h"
#include "calvora/shared/protected_secret.h"
#include "core/settings_file.h"

namespace calvora::tracker::core {

namespace {

using ordered_json = nlohmann::ordered_json;
namespace jr = json_read;

// Thrown when a value cannot be read as the file's table says; ends the restore there.
struct Unreadable {};

// The pointer refers into obj and lasts only as long as obj is unchanged. A member that is present
// but null gives a pointer to a null value, not nullptr, and callers rely on that difference.
const ordered_json* member(const ordered_json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string text_or(const ordered_json& obj, const char* key, const std::string& fallback) {
    const auto* v = member(obj, key);
    if (!v) return fallback;
    // Absent means the fallback, but a wrong type, null included, ends the restore.
    if (!v->is_string()) throw Unreadable{};
    return v->get<std::string>();
}

double real_or(const ordered_json& obj, const char* key, double fallback) {
    const auto* v = member(obj, key);
    if (!v) return fallback;
    const auto d = jr::real_number(*v);
    if (!d) throw Unreadable{};
    return *d;
}

bool truth_or_false(const ordered_json& obj, const char* key) {
    const auto* v = member(obj, key);
    return v && jr::truth_value(*v);
}

std::string one_decimal(double v) {
    // Room for the largest double, which has 309 digits before the point, plus the sign, the point
    // and one decimal.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

RestoredDashboard build_dashboard(const ordered_json& record, const std::string& origin,
                                  const std::string& destination, double max_speed, bool disqualified) {
    // These reads can throw Unreadable. By then load_session_state has already put the job into
    // the state, so the job stays restored and only the dashboard and the later steps are lost.
    const std::string cargo = text_or(record, "cargo", "");
    const std::string market = text_or(record, "market", "Piața Mărfurilor");
    const std::string km = whole_number_text(real_or(record, "distance", 0.0), false);
    const std::string earnings = whole_number_text(real_or(record, "earnings", 0.0), true);

    RestoredDashboard d;
    d.route_text = "📍 " + origin + "  ➔  🏁 " + destination;
    d.cargo_text = "Marfă: " + cargo + "  |  Distanță: " + km + " km  |  Recompensă: €" + earnings;
    d.market_text = market;
    // The comparison uses the unrounded speed: 95.04 raises the alert although it is shown as
    // 95.0, while exactly 95.0 does not. A stored disqualification raises it at whatever speed.
    d.speed_alert = disqualified || max_speed > SPEED_LIMIT_KMH;
    d.max_speed_text = one_decimal(max_speed) + " KM/H";
    d.max_speed_colour = d.speed_alert ? "#ef4444" : "#ffffff";
    d.log_line = "🔄 Sesiune de cursă restaurată: " + origin + " ➔ " + destination + " (" + cargo +
                 "). Cursa poate continua fără probleme!";
    d.dialog_text = "🔄 SESIUNE DE CURSĂ RESTAURATĂ!\n\nTraseu: " + origin + " ➔ " + destination + "\nMarfă: " + cargo +
                    "\nDistanță: " + km +
                    " km\n\nCursa ta activă a fost recuperată cu succes din sesiunea anterioară.\n"
                    "Poți continua drumul fără nicio problemă!";
    return d;
}

// The job's start marks, when the file has all of them (files of older versions do not).
std::optional<shared::JobStartMarks> start_marks(const ordered_json& doc) {
    const auto* figures = member(doc, "delivered_at_start");
    const auto* delivered = member(doc, "delivered_flag");
    const auto* cancelled = member(doc, "cancelled_flag");
    // The marks are taken whole or not at all. A partial set gives nothing, which also leaves
    // _restore_check off for the restored job.
    if (!figures || !figures->is_array() || figures->size() != 4 || !delivered || !delivered->is_boolean() ||
        !cancelled || !cancelled->is_boolean())
        return std::nullopt;
    shared::JobStartMarks m;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = jr::real_number((*figures)[i]);
        if (!v) return std::nullopt;
        m.delivered[i] = *v;
    }
    m.delivered_toggle = delivered->get<bool>();
    m.cancelled_toggle = cancelled->get<bool>();
    return m;
}

}  // namespace

std::string whole_number_text(double value, bool grouped) {
    if (!std::isfinite(value)) value = 0.0;
    // Cuts toward zero, so 12345.9 becomes 12345. Testing the result for zero keeps -0.7 from
    // being printed as "-0".
    const double whole = std::trunc(value);
    if (whole == 0.0) return "0";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(whole));  // exact digits, like Python's int()
    std::string digits = buf;
    if (grouped) {
        // Commas go in from the right, so an insertion does not shift the positions still to come:
        // 1234567 becomes 1234,567 and then 1,234,567. Stopping at i > 0 keeps 123456 from getting
        // a leading comma.
        for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    }
    return whole < 0 ? "-" + digits : digits;
}

// Writes the whole session document anew on each call. A value in force_tracking overrides the
// flag worked out from the tracking and maintenance states. The file lock is held from the
// snapshot to the end of the write, so a slower save cannot put older data over newer.
void SessionFile::save_session_state(std::optional<bool> force_tracking) {
    auto& s = m_ctx.state;
    std::lock_guard file_lock(m_file_mutex);
    // One consistent copy of the job, taken after the file lock so that writes land in snapshot order.
    const shared::JobFields job = s.job_snapshot();
    const auto shift = s.shift_start_time.get();
    ordered_json sigs = ordered_json::array();
    for (const auto& sig : job.submitted_job_sigs) sigs.push_back(sig);
    // Without an active job the key, signature and record are written blank, whatever the snapshot
    // still holds. The submitted signatures and the odometer are written in both cases, but
    // load_session_state reads them back only when no job is active.
    ordered_json doc = {
        {"has_active_job", job.has_active_job},
        {"current_job_route_key", job.has_active_job ? job.current_job_route_key : std::string()},
        {"current_job_sig", job.has_active_job ? job.current_job_sig : std::string()},
        {"job_data", job.has_active_job ? job.job_data : ordered_json::object()},
        {"remaining_route_km", job.remaining_route_km},
        {"max_speed_reached", job.max_speed_reached},
        {"is_disqualified_for_speed", job.is_disqualified_for_speed},
        {"shift_start_time", shift ? ordered_json(*shift) : ordered_json(nullptr)},
        {"submitted_job_sigs", sigs},
        {"last_odometer", s.last_odometer.load()},
        // Maintenance holds tracking, it does not end it: a save after the maintenance stop's
        // (the listener's, before it sees the stop) must not undo that stop's flag.
        {"was_tracking", force_tracking.value_or(s.is_tracking.load() || s.is_maintenance_paused.load())},
        {"username", s.username.get()},
        {"password", shared::protect_secret(s.password.get())},
        {"timestamp", m_ctx.clock.now()},
    };
    // What the game's block said when the job started, so that a restart can tell whether the
    // game delivered or cancelled the job in the meantime.
    if (job.has_active_job && job._start_marks && job._start_marks->delivered_toggle &&
        job._start_marks->cancelled_toggle) {
        // Both toggles were checked for a value above, so they can be dereferenced. The three
        // members are written together because start_marks refuses a file that lacks one of them.
        const auto& m = *job._start_marks;
        doc["delivered_at_start"] = ordered_json::array({m.delivered[0], m.delivered[1], m.delivered[2], m.delivered[3]});
        doc["delivered_flag"] = *m.delivered_toggle;
        doc["cancelled_flag"] = *m.cancelled_toggle;
    }
    // The job's start in wall time, so that a restored job keeps its age (the jump test waits
    // for it to pass its first seconds).
    if (job.has_active_job && job._job_start_time)
        doc["job_started_at"] = m_ctx.clock.now() - (m_ctx.clock.monotonic() - *job._job_start_time);
    // Has to come before the write: it is given the path while the previous session file is still
    // in place, and the next line replaces that file.
    shared::keep_stored_secrets(m_ctx.session_file(), doc, {"password"});
    shared::write_file_atomic(m_ctx.session_file(), shared::to_pretty_json(doc));
}

void SessionFile::clear_session_state() {
    {
        // The job lock is released before the file lock is taken, so this function does not hold
        // both at once. Only the two speed fields are reset; the other job fields keep their
        // values.
        std::lock_guard lock(m_ctx.state.job_lock);
        m_ctx.state.job.is_disqualified_for_speed = false;
        m_ctx.state.job.max_speed_reached = 0.0;
    }
    std::lock_guard file_lock(m_file_mutex);
    // unlink, not remove(): a folder standing in the file's place is never deleted.
    ::unlink(m_ctx.session_file().c_str());
}

// Restores in steps, putting values into the shared state as it goes and noting in the plan how
// far it got. A missing, oversized, malformed or expired file returns the untouched plan. A
// failure later on keeps the steps already done, so callers should look at the separate parts of
// the plan and not at applied alone.
SessionRestorePlan SessionFile::load_session_state() {
    SessionRestorePlan plan;
    auto& s = m_ctx.state;
    const auto doc = jr::parse_file(m_ctx.session_file(), MAX_SESSION_FILE_BYTES);
    if (!doc || !doc->is_object()) return plan;
    try {
        const double now = m_ctx.clock.now();
        // Written as a negated "less than" so that a NaN age counts as expired. A missing
        // timestamp reads as 0, which makes the age the whole clock value.
        if (!(now - real_or(*doc, "timestamp", 0.0) < SESSION_VALID_SECONDS)) return plan;
        // Set before the job is read, so it stays true even when a later member turns out to be
        // unreadable.
        plan.applied = true;

        if (truth_or_false(*doc, "has_active_job")) {
            // Read everything first; the job fields then change in one step under the lock.
            const std::string route_key = text_or(*doc, "current_job_route_key", "");
            const std::string sig = text_or(*doc, "current_job_sig", "");
            const auto* record_in = member(*doc, "job_data");
            // Checked before the lock is taken, so a bad record ends the restore with the job
            // fields unchanged.
            if (record_in && !record_in->is_object()) throw Unreadable{};
            const auto marks = start_marks(*doc);
            // Files of older versions have no start: the job counts as started now.
            const auto* started_in = member(*doc, "job_started_at");
            const auto started = started_in ? jr::real_number(*started_in) : std::nullopt;
            // A start later than now, as after the wall clock was set back, counts as age 0
            // instead of a negative age.
            const double age = started ? std::max(0.0, now - *started) : 0.0;
            ordered_json record;
            {
                std::lock_guard lock(s.job_lock);
                s.job.has_active_job = true;
                s.job.current_job_route_key = route_key;
                s.job.current_job_sig = sig;
                // Without job_data in the file, the record already in the state stays. The copy
                // taken next lets the rest of the restore read the record without holding the
                // lock.
                if (record_in) s.job.job_data = *record_in;
                record = s.job.job_data;
                s.job._start_marks = marks;
                // Without start marks there is nothing to compare the game's figures with, so the
                // check is not requested.
                s.job._restore_check = marks.has_value();
                // Monotonic readings of two runs cannot be compared, so the age is carried over
                // from wall time. A job started at wall time 1000 and restored at 1090 has age 90;
                // with the monotonic clock at 50 its start becomes -40, and the difference is
                // still 90.
                s.job._job_start_time = m_ctx.clock.monotonic() - age;
            }
            plan.active_job = true;
            double remaining = real_or(*doc, "remaining_route_km", 0.0);
            // A remaining distance of 0 is taken as unknown and replaced by the job's full
            // distance: 0 with a distance of 640 gives 640. The type test is needed because a
            // record kept from the state was not checked above.
            if (remaining == 0.0) remaining = record.is_object() ? real_or(record, "distance", 0.0) : 0.0;
            const double max_speed = real_or(*doc, "max_speed_reached", 0.0);
            const bool disqualified = truth_or_false(*doc, "is_disqualified_for_speed");
            {
                // The three values were read before locking, so an unreadable one leaves all of
                // them unchanged and other threads see them change together.
                std::lock_guard lock(s.job_lock);
                s.job.remaining_route_km = remaining;
                s.job.max_speed_reached = max_speed;
                s.job.is_disqualified_for_speed = disqualified;
            }
            const auto* shift = member(*doc, "shift_start_time");
            std::optional<double> shift_start;
            if (shift && !shift->is_null()) {
                shift_start = jr::real_number(*shift);
                if (!shift_start) throw Unreadable{};
            }
            // An absent, null or zero start begins the shift now. A value of an unreadable kind
            // has already ended the restore above.
            s.shift_start_time = std::optional<double>(shift_start && *shift_start != 0.0 ? *shift_start : now);

            if (record.is_object()) {
                const std::string origin = text_or(record, "origin", "");
                const std::string destination = text_or(record, "destination", "");
                // The route line needs both ends. Without them the job is still restored, but the
                // plan has no dashboard.
                if (!origin.empty() && !destination.empty())
                    plan.dashboard = build_dashboard(record, origin, destination, max_speed, disqualified);
            }
        } else {
            // The list and the odometer are read in full before the state changes, so a bad entry
            // leaves the job fields alone.
            std::set<std::string> sigs;
            if (const auto* list = member(*doc, "submitted_job_sigs")) {
                if (!list->is_array()) throw Unreadable{};
                for (const auto& v : *list) {
                    if (!v.is_string()) throw Unreadable{};
                    sigs.insert(v.get<std::string>());
                }
            }
            const double odometer = real_or(*doc, "last_odometer", 0.0);
            {
                std::lock_guard lock(s.job_lock);
                s.job.has_active_job = false;
                s.job.job_data = ordered_json::object();
                s.job.current_job_route_key.clear();
                s.job.current_job_sig.clear();
                // Replaces the signatures in memory and does not merge them; a file without the
                // list empties the set.
                s.job.submitted_job_sigs = std::move(sigs);
            }
            s.last_odometer = odometer;
        }

        std::string username = text_or(*doc, "username", "");
        // Name and password fall back to the state separately, so a stored name can be paired with
        // the password already in memory.
        if (username.empty()) username = s.username.get();
        std::string password = shared::unprotect_secret(text_or(*doc, "password", ""));
        if (password.empty()) password = s.password.get();
        const bool was_tracking = truth_or_false(*doc, "was_tracking");
        // Reached after either branch, but not after an unreadable member, so a restore that broke
        // off earlier carries no sign-in. Both parts are required, and the tracking flag travels
        // with them: without a sign-in the caller does not learn of it from the plan.
        if (!username.empty() && !password.empty()) {
            s.username = username;
            s.password = password;
            plan.sign_in = RestoredSignIn{username, password, was_tracking};
        }
    } catch (const Unreadable&) {
        // Ends the restore here; what was set stays.
    } catch (const std::exception&) {
        // Any other failure (allocation, conversion) also ends it quietly.
    }
    return plan;
}

}  // namespace calvora::tracker::core
