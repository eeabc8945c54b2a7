// Live telemetry stream to the company's live map.
#include <cmath>

#include "backend/backend_services.h"
#include "backend/reply_values.h"

namespace calvora::tracker::backend {

namespace {

// Telemetry numbers may be anything a broken block holds, far beyond a whole number's range.
long long whole(double v) { return whole_clamped(v); }

}  // namespace

// The letter gives the direction and the digits the number: "D12" gives 12 and "R1" gives -1. Text
// of another form, such as "N", gives 0.
long long gear_number(const std::string& gear_text) {
    if (gear_text.size() < 2 || (gear_text[0] != 'D' && gear_text[0] != 'R')) return 0;
    long long n = 0;
    for (std::size_t i = 1; i < gear_text.size(); ++i) {
        // The bound is tested before another digit is added, so n stays at or below 10009 and
        // cannot overflow however long the text is; "D12345" stops with n at 1234 and gives 0.
        if (gear_text[i] < '0' || gear_text[i] > '9' || n > 1000) return 0;
        n = n * 10 + (gear_text[i] - '0');
    }
    return gear_text[0] == 'R' ? -n : n;
}

void BackendServices::start_live_telemetry_stream() {
    // No thread starts when claim() yields no generation. The loop carries its generation number,
    // so it can tell when it is no longer the current one.
    if (auto generation = m_live.claim())
        m_ctx.threads.start("live-stream", [this, g = *generation] { live_stream_loop(g); });
}

void BackendServices::live_stream_loop(std::uint64_t generation) {
    auto& s = m_ctx.state;
    while (m_live.current(generation)) {
        // Maintenance announced (by the heartbeat or a report of this loop): nothing more is
        // reported. The UI thread's maintenance handler clears the flag, which ends the loop;
        // until then the loop waits instead of reporting again at once.
        if (s.is_maintenance_paused) {
            m_ctx.clock.sleep(0.5);
            continue;
        }
        live_stream_pass();
        // Speed and engine both at 0 make 12 waits of 0.5 s, so 6 s between reports; otherwise 5
        // waits, 2.5 s. Sleeping in short slices lets the loop notice a new generation or a
        // maintenance pause within about half a second.
        const bool standing = whole(s.current_speed.load()) == 0 && whole(s.engine_rpm.load()) == 0;
        const int steps = standing ? 12 : 5;
        for (int step = 0; step < steps; ++step) {
            if (!m_live.current(generation) || s.is_maintenance_paused) break;
            m_ctx.clock.sleep(0.5);
        }
    }
    m_live.leave(generation);
}

Json BackendServices::live_body() {
    auto& s = m_ctx.state;
    GameStatus game;
    if (m_hooks.detect_game_and_mode) game = m_hooks.detect_game_and_mode();
    // Detection says "None" when it finds no mode; the live map knows only the two real ones.
    const bool no_mode = game.game_mode.empty() || game.game_mode == "None";
    const std::string mode = no_mode ? std::string("Singleplayer") : game.game_mode;
    const std::string server = mode == "TruckersMP"
                                   ? (game.server_name.empty() ? std::string("TruckersMP") : game.server_name)
                                   : std::string("Singleplayer (Offline)");
    bool has_job = false;
    Json job;
    {
        // Flag and data are copied under one lock so that they belong to the same job; the rest of
        // the body works on the copy without holding it.
        std::lock_guard lock(s.job_lock);
        has_job = s.job.has_active_job;
        job = s.job.job_data;
    }
    if (!job.is_object()) job = Json::object();

    // Position: the listener's last one, else one read of the telemetry.
    std::optional<double> x = s.last_known_x.get();
    std::optional<double> z = s.last_known_z.get();
    double heading = s.last_known_heading.load();
    // One missing coordinate is enough to read again, and x and z are then replaced as a pair.
    if ((!x || !z) && m_hooks.read_telemetry) {
        if (auto snap = m_hooks.read_telemetry()) {
            const double tx = snap->coordinateX.value_or(0.0);
            const double tz = snap->coordinateZ.value_or(0.0);
            const double rot = snap->rotationX.value_or(0.0);
            // A reading within 1.0 of the origin on both axes is not taken as a position; x = 0.5
            // with z = 40 still is. Absent coordinates arrive here as 0.0, so a snapshot without
            // both drops out too.
            if (std::isfinite(tx) && std::isfinite(tz) && (std::fabs(tx) > 1.0 || std::fabs(tz) > 1.0)) {
                x = tx;
                z = tz;
                // Rotation counts in turns: 0.25 gives 90, and -0.25 gives -90, then 270. A tiny
                // negative value plus 360.0 can round to exactly 360.0, so the last test brings it
                // back to 0 and this heading stays below 360.
                heading = std::isfinite(rot) ? std::fmod(rot * 360.0, 360.0) : 0.0;
                if (heading < 0.0) heading += 360.0;
                if (heading >= 360.0) heading = 0.0;
                s.last_known_x = x;
                s.last_known_z = z;
                s.last_known_heading = heading;
            }
        }
    }

    std::string truck = record_text(job, "truck");
    if (truck.empty()) truck = s.last_truck_name.get();
    if (truck.empty()) truck = "Camion Flotă";
    double progress = 0.0;
    if (has_job && record_number(job, "distance") > 0.0 && m_hooks.route_progress)
        progress = round_to(m_hooks.route_progress() * 100.0, 1);

    Json b = Json::object();
    b["token"] = s.api_token.get();
    b["username"] = s.username.get();
    b["is_in_game"] = 1;
    b["game_mode"] = mode;
    b["server_name"] = server;
    b["speed"] = whole(s.current_speed.load());
    b["engine_rpm"] = whole(s.engine_rpm.load());
    b["gear"] = gear_number(s.current_gear.get());
    b["fuel_level"] = round_to(s.current_fuel.load(), 1);
    b["truck_damage"] = round_to(s.current_truck_damage.load(), 1);
    b["has_active_job"] = has_job ? 1 : 0;
    b["cargo_name"] = has_job ? record_text(job, "cargo") : std::string("Fără încărcătură");
    b["origin_city"] = has_job ? record_text(job, "origin") : std::string();
    b["destination_city"] = has_job ? record_text(job, "destination") : std::string();
    b["origin_company"] = has_job ? record_text(job, "origin_company") : std::string();
    b["destination_company"] = has_job ? record_text(job, "destination_company") : std::string();
    b["truck_name"] = truck;
    b["job_progress"] = progress;
    // An unknown coordinate goes out as null, so it cannot be mistaken for a real 0.
    b["pos_x"] = x ? Json(*x) : Json(nullptr);
    b["pos_z"] = z ? Json(*z) : Json(nullptr);
    b["heading"] = heading;
    b["is_paused"] = s.is_paused.load();
    return b;
}

void BackendServices::live_stream_pass() {
    auto& s = m_ctx.state;
    if (!s.is_tracking || !s.telemetry_connected) return;
    const std::string server = s.server_url.get();
    if (server.empty()) return;
    try {
        // Taken before live_body() reads the token: if the sign-in changes while the request runs,
        // same_sign_in() fails and the answer is dropped instead of changing the next account's
        // points.
        const std::uint64_t serial = s.sign_in_serial.load();
        const Reply reply = m_http.request(server + "/tracker_live.php", live_body(), bearer(), 4.0, 2);
        if (!reply.json || !reply.json->is_object() || reply.json->empty() || !same_sign_in(serial)) return;
        const Json& data = *reply.json;
        if (auto points = int_member(data, "driver_points")) {
            const double clean = float_member(data, "clean_recovery_km").value_or(s.clean_recovery_km.load());
            // The display is refreshed only when a value changed. A reply without driver_points
            // leaves the clean km alone as well.
            if (*points != s.license_points.load() || clean != s.clean_recovery_km.load()) {
                s.license_points = static_cast<int>(*points);
                s.clean_recovery_km = clean;
                const std::string user = s.username.get();
                const std::string number = s.license_number.get();
                const long long p = *points;
                m_ctx.ui.post([this, user, number, p, clean] { update_driver_points_ui(user, number, p, clean); });
            }
        }
        if (reply.status == 503 && text_equals(data, "code", "tracker_maintenance")) {
            // exchange() returns the earlier value, so whoever sets the flag first posts the
            // handler, and further maintenance answers post nothing until it is cleared.
            if (!s.is_maintenance_paused.exchange(true))
                m_ctx.ui.post([this, data] { on_maintenance_detected(data); });
        }
    } catch (...) {
        // Nothing of the stream reaches the driver; the loop goes on.
    }
}

}  // namespace calvora::tracker::backend
