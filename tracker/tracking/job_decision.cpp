// The job rules of one sampling pass, in the order they apply: the restore check, the delivery
// latch, the cancellation, the inferred delivery, the abandonment counter, the route block and
// its holds, the job start and the continuation with its jump test.
#include "tracking/job_decision.h"

#include <array>
#include <cmath>

#include "calvora/shared/json_writers.h"
#include "core/driving_rules.h"

namespace calvora::tracker::tracking {

using shared::JobFields;
using shared::JobStartMarks;
using shared::ordered_json;

namespace {

std::array<double, 4> delivered_figures(const JobSignals& j) {
    return {j.earned_revenue, j.earned_xp, j.delivered_km, j.delivered_time};
}

JobStartMarks marks_of(const JobSignals& j) {
    JobStartMarks m;
    m.delivered = delivered_figures(j);
    m.penalty = j.cancelled_penalty;
    m.ferry_pay = j.ferry_pay;
    m.train_pay = j.train_pay;
    m.delivered_toggle = j.delivered_toggle;
    m.cancelled_toggle = j.cancelled_toggle;
    return m;
}

// Delivered figures that changed since the job started belong to this job's delivery.
bool fresh_figures(const JobStartMarks& m, const JobSignals& j) {
    const auto now = delivered_figures(j);
    for (std::size_t i = 0; i < now.size(); ++i)
        if (now[i] > 0 && now[i] != m.delivered[i]) return true;
    return false;
}

bool toggled(const std::optional<bool>& now, const std::optional<bool>& at_start) {
    return now && at_start && *now != *at_start;
}

// A signature is handed to submission once only.
bool already_submitted(const JobFields& f) {
    return f.current_job_sig.empty() || f.submitted_job_sigs.count(f.current_job_sig) > 0;
}

void end_job(JobFields& f) {
    f.has_active_job = false;
    f.current_job_route_key.clear();
    f.current_job_sig.clear();
    f._delivery_event_seen = false;
    f._delivery_wait_passes = 0;
    f._pending_cancel = false;
    f._pending_route_key.clear();
    f._start_marks.reset();
    f._restore_check = false;
    f._abandon_ticks = 0;
}

// Figures that changed since the job started are this delivery's: distance and revenue are
// taken each on its own, the event's cargo damage with any of them.
JobDecision deliver(JobFields& f, const JobSample& s, const JobStartMarks& marks, const JobMoment& m) {
    const std::string sig = f.current_job_sig;
    if (already_submitted(f) || (m.already_waiting && m.already_waiting(sig))) {
        f.submitted_job_sigs.insert(sig);
        end_job(f);
        return {JobTransition::Forget, sig, {}};
    }
    f.submitted_job_sigs.insert(sig);
    if (!f.job_data.is_object()) f.job_data = ordered_json::object();
    const JobSignals& j = s.job;
    if (j.delivered_km > 0.0 && j.delivered_km != marks.delivered[2]) f.job_data["distance"] = j.delivered_km;
    if (j.earned_revenue > 0 && j.earned_revenue != marks.delivered[0]) f.job_data["earnings"] = j.earned_revenue;
    // Without this delivery's own figures the damage is the job's last one seen while hauled
    // (the plugin has wiped the live value by now).
    f.job_data["damage"] =
        round1(fresh_figures(marks, j) ? j.delivered_damage : f._last_hauled_damage.value_or(s.drive.damage));
    f.job_data["max_speed"] = round1(f.max_speed_reached);
    f.job_data["disqualified"] = f.is_disqualified_for_speed;
    f.remaining_route_km = 0.0;
    end_job(f);
    return {JobTransition::Deliver, sig, {}};
}

JobDecision abandon(JobFields& f, double now, JobTransition why) {
    f.last_cancelled_sig = f.current_job_route_key;
    f.last_cancelled_time = now;
    f.remaining_route_km = 0.0;
    end_job(f);
    return {why, {}, {}};
}

void start_job(JobFields& f, const JobSample& s, const JobMoment& m, const std::string& key) {
    const RouteDistances& d = s.distances;
    const RouteNames& n = s.names;
    const PositionValues& p = s.position;
    double final_distance = 20.0;
    if (d.planned_km > 0 && d.route_dist_km > 0)
        final_distance = std::max(d.planned_km, d.route_dist_km);
    else if (d.planned_km > 0)
        final_distance = d.planned_km;
    else if (d.route_dist_km > 0)
        final_distance = d.route_dist_km;
    const double final_income = d.income > 0 ? d.income : std::max(250.0, final_distance * 35.0);

    end_job(f);  // a new job never inherits the last one's latch, marks or counts
    f.has_active_job = true;
    f.current_job_route_key = key;
    f.current_job_sig = key + "_" + std::to_string(whole_clamped(m.wall_now));
    f.last_cancelled_sig.clear();
    f.is_disqualified_for_speed = false;
    f.is_teleport_cancelled = false;
    f._job_start_time = m.now;
    f._prev_job_pos_time = m.now;
    if (p.valid()) {
        f._prev_job_x = p.cx;
        f._prev_job_z = p.cz;
    } else {
        f._prev_job_x.reset();
        f._prev_job_z.reset();
    }
    f._prev_job_y = p.cy;
    f._last_game_time = s.job.cur_game_time;
    f.max_speed_reached = s.drive.speed_kmh <= core::SPEED_LIMIT_KMH ? s.drive.speed_kmh : 0.0;
    f._start_marks = marks_of(s.job);
    f._last_hauled_damage = s.drive.damage;
    f.job_data = ordered_json{{"origin", display_place(n.city_src, n.comp_src, "Plecare")},
                              {"destination", display_place(n.city_dst, n.comp_dst, "Destinație")},
                              {"origin_city", n.city_src},
                              {"origin_company", n.comp_src},
                              {"destination_city", n.city_dst},
                              {"destination_company", n.comp_dst},
                              {"cargo", n.cargo},
                              {"market", market_label(s.job.job_market_raw, s.drive.on_job)},
                              {"distance", final_distance},
                              {"earnings", final_income},
                              {"truck", n.truck_full},
                              {"damage", s.drive.damage},
                              {"max_speed", f.max_speed_reached},
                              {"disqualified", false},
                              {"completed", false}};
    f.remaining_route_km = d.route_dist_km > 0 ? d.route_dist_km : final_distance;
}

JobDecision continue_job(JobFields& f, const JobSample& s, const JobMoment& m) {
    auto raise_distance = [&f](double km) {
        if (!f.job_data.is_object()) return;
        const double cur = f.job_data.contains("distance") && f.job_data["distance"].is_number()
                               ? f.job_data["distance"].get<double>()
                               : 0.0;
        if (cur < km) f.job_data["distance"] = km;
    };
    const RouteDistances& d = s.distances;
    if (d.route_dist_km > 0.0) {
        f.remaining_route_km = d.route_dist_km;
        raise_distance(d.route_dist_km);
    }
    if (d.planned_km > 0.0) raise_distance(d.planned_km);
    f._last_hauled_damage = s.drive.damage;
    JobDecision out{JobTransition::Continue, {}, {}};
    const PositionValues& p = s.position;
    if (p.valid()) {
        out.reason = jump_test_reason(f, s, m.now, m.paused, m.console_opened_time);
        if (!out.reason.empty()) out.transition = JobTransition::Teleport;
        f._prev_job_x = p.cx;
        f._prev_job_y = p.cy;
        f._prev_job_z = p.cz;
        f._prev_job_pos_time = m.now;
        f._last_game_time = s.job.cur_game_time;
    }
    return out;
}

// A restored job: the game may have ended it while the tracker was closed, whatever job it
// carries now. Judged on the event flags and figures the block keeps since the job started; a
// sample that cannot tell (a starting game, paused; no job loaded; another route seen once, which
// may be torn) leaves the check for the next one.
std::optional<JobDecision> judge_restored_job(JobFields& f, const JobSample& s, const JobMoment& m) {
    const JobSignals& j = s.job;
    JobStartMarks& at_start = *f._start_marks;
    // The file keeps figures and flags only: penalty and fares count from here.
    at_start.penalty = j.cancelled_penalty;
    at_start.ferry_pay = j.ferry_pay;
    at_start.train_pay = j.train_pay;
    // The block keeps the last delivery's figures only: a flag flipped back and forth (two
    // deliveries) proves nothing, and with both flags flipped it cannot say which end was this
    // job's, so neither is credited.
    const bool delivered = toggled(j.delivered_toggle, at_start.delivered_toggle) && fresh_figures(at_start, j);
    const bool cancelled = toggled(j.cancelled_toggle, at_start.cancelled_toggle);
    const bool same_route = s.drive.on_job && route_key(s.names) == f.current_job_route_key;
    JobDecision out;
    if (delivered && cancelled)
        out = abandon(f, m.now, JobTransition::Drop);
    else if (delivered)
        out = deliver(f, s, at_start, m);
    else if (cancelled && !same_route)
        out = abandon(f, m.now, JobTransition::Cancel);
    else if (same_route)
        out = {JobTransition::Resume, {}, {}};
    else
        return std::nullopt;
    f._restore_check = false;
    out.restored = true;
    return out;
}

// The end of the active job as the game tells it, or nothing yet.
std::optional<JobDecision> judge_active_job(JobFields& f, const JobSample& s, const JobMoment& m) {
    const JobSignals& j = s.job;
    const bool on_job = s.drive.on_job;
    const bool hauling = on_job || s.drive.is_cargo_loaded || j.trailer_attached;
    if (!f._start_marks) f._start_marks = marks_of(j);  // restored from a file without its marks
    // A starting game's block is still empty while paused: never judged on it.
    if (f._restore_check && !m.paused) {
        if (auto verdict = judge_restored_job(f, s, m)) return verdict;
    }
    const JobStartMarks marks = *f._start_marks;
    const bool fresh = fresh_figures(marks, j);
    const bool submitted = already_submitted(f);

    // Delivery latch: only the delivered flag means a delivery (the plugin flips "finished" on
    // a cancellation and on a vanished job too).
    if (j.job_delivered) {
        f._delivery_event_seen = true;
        f._delivery_wait_passes = 0;
        f._pending_cancel = false;
    } else if (f._delivery_event_seen) {
        ++f._delivery_wait_passes;
    }
    if (f._delivery_event_seen) {
        // Submitted once the game ends the job with this delivery's figures, or when the short
        // wait for them is over (then with the job's own values).
        const bool ready = (fresh && !on_job) || f._delivery_wait_passes >= DELIVERY_WAIT_PASSES;
        if (ready && !submitted) return deliver(f, s, marks, m);
        return std::nullopt;
    }

    if (f._pending_cancel) return abandon(f, m.now, JobTransition::Cancel);
    if (j.job_cancelled) {
        f._pending_cancel = true;  // acted on with the next sample, unless a delivery shows instead
        return JobDecision{};
    }

    // Delivered without a flag seen (the tracker missed it): fresh figures, no penalty since
    // the job started, nothing hauled any more.
    // Not for a restored job still unjudged: its fresh figures may be a later job's.
    if (!f._restore_check && !hauling && marks.penalty == j.cancelled_penalty && fresh && !submitted)
        return deliver(f, s, marks, m);

    // Abandonment counter: the game has no job any more (a pause resets it).
    const bool missing = !m.paused && !on_job;
    f._abandon_ticks = missing ? f._abandon_ticks + 1 : 0;
    if (f._abandon_ticks >= ABANDON_PASSES) {
        const bool restored = f._restore_check;  // gone without a trace the block keeps
        JobDecision out = abandon(f, m.now, restored ? JobTransition::Drop : JobTransition::Abandon);
        out.restored = restored;
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string market_label(const std::string& raw, bool on_job) {
    if (raw.find("quick") != std::string::npos) return "Cursă Rapidă (Quick Job)";
    if (raw.find("cargo") != std::string::npos) return "Piața Mărfurilor (Cargo Market)";
    if (raw.find("freight") != std::string::npos) return "Piața de Mărfuri (Freight Market)";
    if (raw.find("external") != std::string::npos || raw.find("wot") != std::string::npos)
        return "World of Trucks (WoT)";
    return on_job ? "Piața Mărfurilor" : "Cursă Rapidă";
}

std::string display_place(const std::string& city, const std::string& company, const std::string& fallback) {
    if (!city.empty() && !company.empty()) {
        if (to_lower(city).find(to_lower(company)) == std::string::npos) return city + " (" + company + ")";
        return city;
    }
    if (!city.empty()) return city;
    if (!company.empty()) return company;
    return fallback;
}

std::string route_key(const RouteNames& n) {
    return to_lower(trim(n.city_src + "_" + n.comp_src + "_" + n.city_dst + "_" + n.comp_dst + "_" + n.cargo));
}

std::string jump_test_reason(const JobFields& f, const JobSample& s, double now, bool paused,
                             double console_opened_time) {
    const JobSignals& j = s.job;
    const double age = f._job_start_time ? now - *f._job_start_time : 0.0;
    // A fare stays in the block after its crossing: only one paid during this job counts.
    const double ferry_pay_at_start = f._start_marks ? f._start_marks->ferry_pay : 0.0;
    const double train_pay_at_start = f._start_marks ? f._start_marks->train_pay : 0.0;
    const bool ferry = j.ferry || (j.ferry_pay > 0 && j.ferry_pay != ferry_pay_at_start);
    const bool train = j.train || (j.train_pay > 0 && j.train_pay != train_pay_at_start);
    const double last_game = f._last_game_time.value_or(j.cur_game_time);
    const bool clock_jump = std::fabs(j.cur_game_time - last_game) > 15;
    if (!f._prev_job_x || !f._prev_job_z || !(f._prev_job_pos_time > 0) || !(age > 15.0) || ferry || train ||
        clock_jump || paused || f.is_teleport_cancelled)
        return {};
    const double dt = now - f._prev_job_pos_time;
    if (dt < 0.04 || dt > 4.0) return {};
    const double dx = s.position.cx - *f._prev_job_x;
    const double dy = f._prev_job_y ? s.position.cy - *f._prev_job_y : 0.0;
    const double dz = s.position.cz - *f._prev_job_z;
    const double jump = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double implied = jump / dt;
    const bool console_recent = now - console_opened_time <= 30.0;
    if (console_recent && jump > 100.0 && implied > 80.0)
        return "Salt coordonate " + std::to_string(whole_clamped(jump)) + "m după accesare consolă";
    if (jump > 250.0 && implied > 100.0)
        return "Salt instantaneu de coordonate " + std::to_string(whole_clamped(jump)) + "m (" +
               std::to_string(whole_clamped(implied * 3.6)) + " km/h)";
    return {};
}

bool note_over_speed(JobFields& f, double speed_kmh) {
    if (f.job_data.is_object()) {
        f.job_data["disqualified"] = true;
        const auto max = f.job_data.find("max_speed");
        const double recorded = max != f.job_data.end() && max->is_number() ? max->get<double>() : 0.0;
        if (speed_kmh > recorded) f.job_data["max_speed"] = round1(speed_kmh);
    }
    const bool first = !f.is_disqualified_for_speed;
    f.is_disqualified_for_speed = true;
    return first;
}

bool note_max_speed(JobFields& f, double speed_kmh) {
    if (!(speed_kmh > f.max_speed_reached)) return false;
    f.max_speed_reached = round1(speed_kmh);
    return true;
}

void note_remaining_route(JobFields& f, const RouteDistances& d) {
    if (d.route_dist_km > 0) {
        f.remaining_route_km = d.route_dist_km;
    } else if (d.planned_km > 0 && f.remaining_route_km <= 0) {
        f.remaining_route_km = d.planned_km;
    } else if (f.has_active_job && f.remaining_route_km <= 0) {
        const auto& rec = f.job_data;
        f.remaining_route_km = rec.is_object() && rec.contains("distance") && rec["distance"].is_number()
                                   ? rec["distance"].get<double>()
                                   : 0.0;
    } else if (!f.has_active_job) {
        f.remaining_route_km = 0.0;
    }
}

void restart_job_marks(JobFields& f) {
    f.is_disqualified_for_speed = false;
    f.is_teleport_cancelled = false;
    f._prev_job_x.reset();
    f._prev_job_y.reset();
    f._prev_job_z.reset();
    f._prev_job_pos_time = 0.0;
    f.max_speed_reached = 0.0;
    f.job_data["disqualified"] = false;
    f.job_data["max_speed"] = 0.0;
}

bool clear_cancelled_job(JobFields& f) {
    if (f.has_active_job) return false;
    f.job_data = ordered_json::object();
    f.remaining_route_km = 0.0;
    f.current_job_route_key.clear();
    f.current_job_sig.clear();
    restart_job_marks(f);
    return true;
}

bool cancel_for_teleport(JobFields& f, double now) {
    if (!f.has_active_job) return false;
    const std::string key = f.current_job_route_key;
    f.has_active_job = false;
    f.is_teleport_cancelled = true;
    f.job_data = ordered_json::object();
    f.remaining_route_km = 0.0;
    f.current_job_route_key.clear();
    f.current_job_sig.clear();
    f.last_cancelled_sig = key;
    f.last_cancelled_time = now;
    f._delivery_event_seen = false;
    f._abandon_ticks = 0;
    f.is_disqualified_for_speed = false;
    return true;
}

bool settle_submitted_job(JobFields& f, const std::string& job_sig, bool close_job) {
    if (f.has_active_job && f.current_job_sig != job_sig) return false;
    f.is_disqualified_for_speed = false;
    f.max_speed_reached = 0.0;
    if (close_job) {
        f.has_active_job = false;
        f.job_data = ordered_json::object();
        f.current_job_route_key.clear();
        f.current_job_sig.clear();
    }
    return true;
}

JobDecision decide_job(JobFields& f, const JobSample& s, const JobMoment& m) {
    if (f.has_active_job) {
        if (auto ended = judge_active_job(f, s, m)) return *ended;
    } else {
        f._abandon_ticks = 0;
    }

    // A hauled route: a job starts and goes on only while the game has one.
    const RouteNames& n = s.names;
    const bool has_src = !n.city_src.empty() || !n.comp_src.empty();
    const bool has_dst = !n.city_dst.empty() || !n.comp_dst.empty();
    if (!(has_src && has_dst && s.drive.on_job)) {
        f._pending_route_key.clear();
        return {};
    }

    // Route block after a cancellation, and its holds.
    const std::string key = route_key(n);
    if (!f.last_cancelled_sig.empty() &&
        (key != f.last_cancelled_sig || m.now - f.last_cancelled_time > ROUTE_BLOCK_SECONDS))
        f.last_cancelled_sig.clear();
    const bool blocked = !f.last_cancelled_sig.empty() && key == f.last_cancelled_sig;
    if (blocked && f.is_teleport_cancelled) return {JobTransition::TeleportHold, {}, {}};
    if (blocked) return {};

    if (f.has_active_job && f.current_job_route_key == key) {
        f._pending_route_key.clear();
        return continue_job(f, s, m);
    }
    // A new route counts once two samples in a row show it: one torn sample is not a job.
    if (f._pending_route_key != key) {
        f._pending_route_key = key;
        return {};
    }
    // Another route, seen twice, replaces a restored job the block could not judge: it ended
    // while the tracker was closed without a trace, and the new one starts with the next sample.
    if (f.has_active_job && f._restore_check) {
        JobDecision out = abandon(f, m.now, JobTransition::Drop);
        out.restored = true;
        return out;
    }
    const bool was_active = f.has_active_job;
    start_job(f, s, m, key);
    return {was_active ? JobTransition::RouteChange : JobTransition::Start, {}, {}};
}

}  // namespace calvora::tracker::tracking
