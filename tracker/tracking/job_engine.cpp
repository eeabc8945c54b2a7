// The job evaluation of each sampling pass and the handlers of its transitions. Job fields
// change only under job_lock; session writes, posts and hooks happen with the lock released.
#include "tracking/job_engine.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace calvora::tracker::tracking {

using shared::ordered_json;

namespace {

constexpr double BLOCK_SECONDS = 2.5;
constexpr int ABANDON_PASSES = 60;

const char* SPEED_ALERT_TITLE = "⛔ LIMITĂ DEPĂȘITĂ (>95 KM/H):";
const char* SPEED_ALERT_TEXT = "Viteza regulamentară a fost depășită. Această cursă este invalidată pentru clasament.";

std::array<double, 4> delivered_figures(const JobSignals& j) {
    return {j.earned_revenue, j.earned_xp, j.delivered_km, j.delivered_time};
}

long long whole(double v) { return cut_whole(v); }

bool has_text(const ordered_json& rec, const char* key) { return rec.contains(key) && rec[key].is_string(); }
bool has_number(const ordered_json& rec, const char* key) { return rec.contains(key) && rec[key].is_number(); }

std::string text_or(const ordered_json& rec, const char* key, const std::string& fallback) {
    return has_text(rec, key) ? rec[key].get<std::string>() : fallback;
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

std::string group_thousands(double value) {
    const long long v = whole(value);
    std::string digits = std::to_string(v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return v < 0 ? "-" + out : out;
}

JobEngine::JobEngine(AppContext& ctx, const TrackingHooks& hooks, TrackingView& view)
    : m_ctx(ctx), m_hooks(hooks), m_view(view) {}

void JobEngine::post_log(const std::string& text) {
    auto log = m_ctx.log;
    m_ctx.ui.post([log, text] { log(text); });
}

EvalOutcome JobEngine::evaluate(const JobSample& s) {
    auto& state = m_ctx.state;
    const double now = m_ctx.clock.monotonic();
    const JobSignals& j = s.job;
    const bool paused = state.is_paused.load();

    // 1. Market label and hauling.
    const std::string market = market_label(j.job_market_raw, s.drive.on_job);
    const bool hauling = s.drive.on_job || s.drive.is_cargo_loaded || j.trailer_attached;

    std::unique_lock lock(state.job_lock);
    shared::JobFields& f = state.job;

    // 2. Delivery latch.
    if (f.has_active_job && (j.job_delivered || j.job_finished)) f._delivery_event_seen = true;

    // 3. Delivered? Without a game flag only fresh delivered figures count: the plugin keeps
    // an earlier delivery's figures, which must not "deliver" a job that vanished on a load.
    const auto figures = delivered_figures(j);
    if (f.has_active_job && !f._delivered_at_start) f._delivered_at_start = figures;  // a restored job
    bool fresh_figures = false;
    if (f._delivered_at_start) {
        for (std::size_t i = 0; i < figures.size(); ++i)
            if (figures[i] > 0 && figures[i] != (*f._delivered_at_start)[i]) fresh_figures = true;
    }
    const bool truly_delivered = f._delivery_event_seen || j.job_delivered || j.job_finished ||
                                 (!hauling && !j.job_cancelled && j.cancelled_penalty == 0 && fresh_figures);

    // 4. Delivery, once the truck no longer hauls; a signature is submitted once only.
    if (f.has_active_job && truly_delivered && !hauling && !f.current_job_sig.empty() &&
        !f.submitted_job_sigs.count(f.current_job_sig)) {
        f.submitted_job_sigs.insert(f.current_job_sig);
        const std::string delivered_sig = f.current_job_sig;
        f.has_active_job = false;
        f.current_job_route_key.clear();
        f.current_job_sig.clear();
        f._delivery_event_seen = false;
        f._abandon_ticks = 0;
        if (!f.job_data.is_object()) f.job_data = ordered_json::object();
        if (j.delivered_km > 0.0) f.job_data["distance"] = j.delivered_km;
        if (j.earned_revenue > 0) f.job_data["earnings"] = j.earned_revenue;
        f.job_data["damage"] = round1(f._last_hauled_damage.value_or(s.drive.damage));
        f.job_data["max_speed"] = round1(f.max_speed_reached);
        f.job_data["disqualified"] = f.is_disqualified_for_speed;
        lock.unlock();
        m_hooks.clear_session_state();
        auto submit = m_hooks.submit_completed_job;
        m_ctx.ui.post([submit, delivered_sig] { submit(delivered_sig); });
        lock.lock();
    }

    // 5. Abandonment counter (a pause resets it).
    const bool missing = f.has_active_job && !paused && !hauling && !truly_delivered;
    f._abandon_ticks = missing ? f._abandon_ticks + 1 : 0;

    // 6. Abandonment.
    if (f.has_active_job && f._abandon_ticks >= ABANDON_PASSES && !paused) {
        f.last_cancelled_sig = f.current_job_route_key;
        f.last_cancelled_time = now;
        f.has_active_job = false;
        f.current_job_route_key.clear();
        f.current_job_sig.clear();
        f._delivery_event_seen = false;
        f.remaining_route_km = 0.0;
        lock.unlock();
        m_hooks.clear_session_state();
        m_ctx.ui.post([this] { on_job_cancelled(); });
        lock.lock();
    }

    // 7-8. A hauled route?
    const RouteNames& n = s.names;
    const bool has_src = !n.city_src.empty() || !n.comp_src.empty();
    const bool has_dst = !n.city_dst.empty() || !n.comp_dst.empty();
    if (!(has_src && has_dst && hauling)) return EvalOutcome::Continue;
    const std::string origin = display_place(n.city_src, n.comp_src, "Plecare");
    const std::string destination = display_place(n.city_dst, n.comp_dst, "Destinație");

    // 9-11. Route key and the short block after a cancellation.
    const std::string key = route_key(n);
    if (!f.last_cancelled_sig.empty() &&
        (key != f.last_cancelled_sig || now - f.last_cancelled_time > BLOCK_SECONDS))
        f.last_cancelled_sig.clear();
    const bool blocked = !f.last_cancelled_sig.empty() && key == f.last_cancelled_sig;

    // 12-13. Holds.
    if (blocked && f.is_teleport_cancelled) return EvalOutcome::SkipLiveRefresh;
    if (blocked) return EvalOutcome::Continue;

    const RouteDistances& d = s.distances;
    const PositionValues& p = s.position;
    if (!f.has_active_job || f.current_job_route_key != key) {
        // 14. Job start.
        const bool was_active = f.has_active_job;
        double final_distance = 20.0;
        if (d.planned_km > 0 && d.route_dist_km > 0)
            final_distance = std::max(d.planned_km, d.route_dist_km);
        else if (d.planned_km > 0)
            final_distance = d.planned_km;
        else if (d.route_dist_km > 0)
            final_distance = d.route_dist_km;
        const double final_income = d.income > 0 ? d.income : std::max(250.0, final_distance * 35.0);

        f.has_active_job = true;
        f.current_job_route_key = key;
        f.current_job_sig = key + "_" + std::to_string(whole(m_ctx.clock.now()));
        f.last_cancelled_sig.clear();
        f.is_disqualified_for_speed = false;
        f.is_teleport_cancelled = false;
        f._job_start_time = now;
        f._prev_job_pos_time = now;
        if (p.valid()) {
            f._prev_job_x = p.cx;
            f._prev_job_z = p.cz;
        } else {
            f._prev_job_x.reset();
            f._prev_job_z.reset();
        }
        f._prev_job_y = p.cy;
        f._last_game_time = j.cur_game_time;
        f.max_speed_reached = s.drive.speed_kmh <= 95.0 ? s.drive.speed_kmh : 0.0;
        f._delivered_at_start = figures;
        f._last_hauled_damage = s.drive.damage;
        f.job_data = ordered_json{{"origin", origin},
                                  {"destination", destination},
                                  {"origin_city", n.city_src},
                                  {"origin_company", n.comp_src},
                                  {"destination_city", n.city_dst},
                                  {"destination_company", n.comp_dst},
                                  {"cargo", n.cargo},
                                  {"market", market},
                                  {"distance", final_distance},
                                  {"earnings", final_income},
                                  {"truck", n.truck_full},
                                  {"damage", s.drive.damage},
                                  {"max_speed", f.max_speed_reached},
                                  {"disqualified", false},
                                  {"completed", false}};
        f.remaining_route_km = d.route_dist_km > 0 ? d.route_dist_km : final_distance;
        lock.unlock();
        if (was_active) post_log("⚠️ Cursa anterioară a fost schimbată fără finalizare.");
        m_hooks.save_session_state();
        m_ctx.ui.post([this] { on_job_started(); });
        return EvalOutcome::Continue;
    }

    // 15. Continuation.
    auto raise_distance = [&f](double km) {
        if (!f.job_data.is_object()) return;
        const double cur = f.job_data.contains("distance") && f.job_data["distance"].is_number()
                               ? f.job_data["distance"].get<double>()
                               : 0.0;
        if (cur < km) f.job_data["distance"] = km;
    };
    if (d.route_dist_km > 0.0) {
        f.remaining_route_km = d.route_dist_km;
        raise_distance(d.route_dist_km);
    }
    if (d.planned_km > 0.0) raise_distance(d.planned_km);
    f._last_hauled_damage = s.drive.damage;
    if (p.valid()) {
        const std::string reason = jump_test_reason(f, s, now, paused, state._console_opened_time.load());
        f._prev_job_x = p.cx;
        f._prev_job_y = p.cy;
        f._prev_job_z = p.cz;
        f._prev_job_pos_time = now;
        f._last_game_time = j.cur_game_time;
        lock.unlock();
        if (!reason.empty()) m_ctx.ui.post([this, reason] { on_teleport_detected(reason); });
    }
    return EvalOutcome::Continue;
}

std::string jump_test_reason(const shared::JobFields& f, const JobSample& s, double now, bool paused,
                             double console_opened_time) {
    const JobSignals& j = s.job;
    const double age = f._job_start_time ? now - *f._job_start_time : 0.0;
    const bool ferry = j.ferry || j.ferry_pay > 0;
    const bool train = j.train || j.train_pay > 0;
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
        return "Salt coordonate " + std::to_string(whole(jump)) + "m după accesare consolă";
    if (jump > 250.0 && implied > 100.0)
        return "Salt instantaneu de coordonate " + std::to_string(whole(jump)) + "m (" +
               std::to_string(whole(implied * 3.6)) + " km/h)";
    return {};
}

void JobEngine::reset_job_marks(shared::JobFields& f) {
    // A fresh speed record and jump-test start; the next pass gives the first position.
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

void JobEngine::clear_alerts() {
    set_speed_disqualified_alert(false);
    set_teleport_disqualified_alert(false);
    m_view.set_max_speed_label("0.0 KM/H", "#ffffff");
}

void JobEngine::on_job_started() {
    auto& state = m_ctx.state;
    std::string origin, destination, cargo, market;
    double distance = 0.0, earnings = 0.0;
    {
        std::lock_guard lock(state.job_lock);
        auto& f = state.job;
        const ordered_json& rec = f.job_data;
        // The record may already be gone (a cancellation came first): then nothing changes.
        if (!rec.is_object() || !has_text(rec, "origin") || !has_text(rec, "destination") || !has_text(rec, "cargo") ||
            !has_number(rec, "distance") || !has_number(rec, "earnings") || !has_text(rec, "market"))
            return;
        origin = rec["origin"];
        destination = rec["destination"];
        cargo = rec["cargo"];
        distance = rec["distance"];
        earnings = rec["earnings"];
        market = rec["market"];
        reset_job_marks(f);
    }
    clear_alerts();
    const std::string km = std::to_string(whole(distance));
    m_view.set_route_line("📍 " + origin + "  ➔  🏁 " + destination, std::nullopt);
    m_view.set_cargo_line("Marfă: " + cargo + "  |  Distanță: " + km + " km  |  Recompensă: €" + group_thousands(earnings),
                          std::nullopt);
    m_view.set_market_badge(market, "#212836", "#f59e0b");
    m_view.set_route_progress(0.15);
    m_ctx.log("📦 Cursă nouă detectată: " + origin + " ➔ " + destination + " | Marfă: " + cargo + " (" + km +
              " km) | Monitorizare resetată.");
    m_hooks.sync_hud_overlay();
    m_hooks.save_session_state();
}

void JobEngine::on_job_cancelled() {
    auto& state = m_ctx.state;
    {
        std::lock_guard lock(state.job_lock);
        auto& f = state.job;
        f.has_active_job = false;
        f.job_data = ordered_json::object();
        f.remaining_route_km = 0.0;
        f.current_job_route_key.clear();
        f.current_job_sig.clear();
        reset_job_marks(f);
    }
    clear_alerts();
    m_view.set_route_line("⚠️ Cursă abandonată în joc. Așteptare misiune nouă...", std::nullopt);
    m_view.set_cargo_line("Cursa a fost anulată. NU a fost transmisă pe server.", std::nullopt);
    m_view.set_market_badge("Cursă Abandonată", "#450a0a", "#ef4444");
    m_view.set_route_progress(0.0);
    m_ctx.log("⚠️ Cursă abandonată/anulată în joc! Cursa NU a fost trimisă pe site.");
    m_hooks.sync_hud_overlay();
    m_hooks.save_session_state();
}

void JobEngine::on_teleport_detected(const std::string& reason) {
    auto& state = m_ctx.state;
    std::string origin, destination;
    {
        std::lock_guard lock(state.job_lock);
        auto& f = state.job;
        if (!f.has_active_job) return;
        origin = text_or(f.job_data, "origin", "Plecare");
        destination = text_or(f.job_data, "destination", "Destinație");
        const std::string key = f.current_job_route_key;
        f.has_active_job = false;
        f.is_teleport_cancelled = true;
        f.job_data = ordered_json::object();
        f.remaining_route_km = 0.0;
        f.current_job_route_key.clear();
        f.current_job_sig.clear();
        f.last_cancelled_sig = key;
        f.last_cancelled_time = m_ctx.clock.monotonic();
        f._delivery_event_seen = false;
        f._abandon_ticks = 0;
        f.is_disqualified_for_speed = false;
    }
    m_hooks.clear_session_state();
    m_view.set_route_line("🚨 CURSĂ ANULATĂ: Tentativă de teleportare / consolă detectată!", std::string("#ef4444"));
    m_view.set_cargo_line("Cursa a fost anulată pentru teleportare/consolă. NU a fost transmisă pe server.",
                          std::string("#f87171"));
    m_view.set_route_progress(0.0);
    set_teleport_disqualified_alert(true, "A fost detectată o tentativă de teleportare/consolă (" + reason +
                                              "). Cursa curentă a fost invalidată și anulată automat.");
    m_ctx.log("🚨 CURSĂ ANULATĂ: A fost detectată o tentativă de teleportare / utilizare a consolei (" + reason +
              ")! Cursa curentă (" + origin + " ➔ " + destination +
              ") a fost invalidată și anulată automat. NU a fost transmisă pe site.");
    auto beep = m_hooks.beep;
    auto& clock = m_ctx.clock;
    m_ctx.threads.start("teleport-beep", [beep, &clock] {
        try {
            beep(1200, 250);
            clock.sleep(0.08);
            beep(800, 350);
        } catch (...) {
        }
    });
    m_hooks.sync_hud_overlay();
}

void JobEngine::set_speed_disqualified_alert(bool is_disqualified) {
    if (is_disqualified) {
        try {
            m_view.set_disqualified_banner({true, SPEED_ALERT_TITLE, SPEED_ALERT_TEXT});
        } catch (...) {
        }
        m_view.set_market_badge("⛔ INVALIDATĂ (>95 KM/H)", "#450a0a", "#ef4444");
        return;
    }
    try {
        m_view.set_disqualified_banner({false, std::nullopt, std::nullopt});
    } catch (...) {
    }
    std::string market;
    {
        std::lock_guard lock(m_ctx.state.job_lock);
        market = text_or(m_ctx.state.job.job_data, "market", "Piața Mărfurilor");
    }
    m_view.set_market_badge(market, "#212836", "#f59e0b");
}

void JobEngine::set_teleport_disqualified_alert(bool is_disqualified, const std::string& reason) {
    if (is_disqualified) {
        try {
            m_view.set_disqualified_banner(
                {true, "🚨 TELEPORT / CONSOLĂ DETECTATĂ:",
                 reason.empty() ? "Cursa a fost anulată pentru tentativă de teleportare/consolă. NU a fost transmisă pe server."
                                : reason});
        } catch (...) {
        }
        m_view.set_market_badge("Teleport Detectat", "#450a0a", "#ef4444");
        return;
    }
    try {
        m_view.set_disqualified_banner({false, SPEED_ALERT_TITLE, SPEED_ALERT_TEXT});
    } catch (...) {
    }
}

}  // namespace calvora::tracker::tracking
