// The HUD feed from the tracker state.
#include "overlay/hud_feed.h"

#include <cctype>
#include <cstdlib>

#include "backend/licence_code.h"

namespace calvora::tracker::overlay {

// Gathers one HudData from the tracker state, so that callers get the link, login and job values
// in one struct. hud_feed takes the job snapshot, reads its texts through job_text and its
// distance through remaining_km_for, which falls back on python_float when the route distance has
// run out. Unreadable job values turn into empty texts or nullopt instead of throwing, and
// hud_feed replaces that nullopt by 0.
std::optional<double> python_float(const nlohmann::ordered_json& v) {
    if (v.is_null()) return 0.0;  // a missing value counts as 0
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (!v.is_string()) return std::nullopt;
    const std::string& s = v.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const std::string t = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
    // strtod also reads hexadecimal forms, which a decimal text never is.
    if (t.find_first_of("xXpP") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be consumed: "12.5" gives 12.5, while "12 km" stops at the space
    // and gives nullopt.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
}

std::string job_text(const nlohmann::ordered_json& job_data, const char* key) {
    if (!job_data.is_object()) return {};
    const auto it = job_data.find(key);
    if (it == job_data.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<double> remaining_km_for(const shared::JobFields& job) {
    if (job.has_active_job && job.remaining_route_km <= 0.0) {
        if (!job.job_data.is_object()) return 0.0;
        const auto it = job.job_data.find("distance");
        // A missing "distance" becomes a null json, which python_float reads as 0.0, so only a
        // present but unreadable value yields nullopt.
        return python_float(it == job.job_data.end() ? nlohmann::ordered_json() : *it);
    }
    return job.remaining_route_km;
}

HudData hud_feed(const shared::TrackerState& state, const GameModeFn& game_mode,
                 std::optional<double> speed) {
    HudData d;
    const std::string username = state.username.get();
    const bool signed_in = state.is_logged_in.load() && !username.empty();
    const bool connected = state.telemetry_connected.load();
    const shared::JobFields job = state.job_snapshot();
    if (connected) {
        std::optional<std::string> mode;
        // Calling an empty std::function throws, hence the check; without a callback the mode
        // falls back to "Singleplayer".
        if (game_mode) mode = game_mode();
        d.mode = mode.value_or("Singleplayer");
    } else {
        d.mode = "Standby";
    }
    if (signed_in) {
        d.username = username;
        d.code = backend::licence_code(state.license_number.get(), username);
        d.points = state.license_points.load();
        d.has_job = job.has_active_job;
        d.cargo = job_text(job.job_data, "cargo");
        d.origin = job_text(job.job_data, "origin");
        d.destination = job_text(job.job_data, "destination");
        d.remaining_km = remaining_km_for(job).value_or(0.0);
    } else {
        // The job fields keep their HudData defaults here, so a signed-out HUD carries no job even
        // if the snapshot has one.
        d.username = "Nelogat";
        d.code = "--";
        d.points = "--";
    }
    d.sdk_connected = connected;
    d.speed = speed.value_or(state.current_speed.load());
    d.is_logged_in = signed_in;
    d.is_teleport_cancelled = job.is_teleport_cancelled;
    return d;
}

}  // namespace calvora::tracker::overlay
