// What the durability writer puts into the tracker state for round n, and how a reader tells
// which round a file it loaded came from. Every value carries the round number, so a file
// that mixes two saves (or goes back to an older one) is caught, not only one that fails to parse.
#pragma once

#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calvora/shared/tracker_state.h"

namespace calvora::test::durability {

inline std::string tagged(std::string_view prefix, long n) { return std::string(prefix) + std::to_string(n); }

// The round carried by "<prefix><n>"; nothing for any other text.
inline std::optional<long> round_of(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A job record of round n; its size varies with n so consecutive files differ in length.
inline nlohmann::ordered_json job_record(long n) {
    nlohmann::ordered_json notes = nlohmann::ordered_json::array();
    for (long i = 0; i < n % 37; ++i) notes.push_back(tagged("Încărcătură-", n));
    return {{"origin", tagged("Brașov-", n)}, {"destination", "Cluj-Napoca"}, {"cargo", "Lemn"},
            {"distance", 452.5}, {"earnings", static_cast<double>(n % 100000)}, {"round", n},
            {"notes", notes}};
}

// Every state value the settings, session and companion writers take, for round n.
inline void set_round(shared::TrackerState& s, long n) {
    s.server_url = tagged("http://127.0.0.1:9/round-", n);
    s.username = tagged("driver-", n);
    s.password = tagged("parolă-", n);
    s.api_token = tagged("token-", n);
    s.license_number = tagged("CV-", n);
    s.is_logged_in = true;
    s.current_speed = static_cast<double>(n % 120);
    s.current_gear = std::to_string(n % 12);
    s.overlay_pos_x = std::optional<int>(static_cast<int>(100 + n % 500));
    std::lock_guard lock(s.job_lock);
    s.job.has_active_job = true;
    s.job.current_job_route_key = tagged("route-", n);
    s.job.current_job_sig = tagged("sig-", n);
    s.job.job_data = job_record(n);
    s.job.remaining_route_km = 100.0 + static_cast<double>(n % 300);
    s.job.submitted_job_sigs.clear();
    for (long i = 0; i < n % 23; ++i) s.job.submitted_job_sigs.insert(tagged("done-", n - i));
}

}  // namespace calvora::test::durability
