// The presence lines.
#include "presence/presence_activity.h"

#include <cmath>

namespace calvora::tracker::presence {

namespace {

// A server named like the mode is left out, to avoid "TruckersMP · TruckersMP". An unknown mode
// gives an empty line, which the caller tests for.
std::string mode_line(const PresenceFacts& f) {
    if (f.game_mode == "TruckersMP") {
        const bool named = !f.server_name.empty() && f.server_name != "TruckersMP";
        return named ? "TruckersMP · " + f.server_name : std::string("TruckersMP");
    }
    if (f.game_mode == "Singleplayer") return "Singleplayer";
    return {};
}

}  // namespace

std::string activity_text(std::string text) {
    if (text.size() > ACTIVITY_TEXT_MAX) {
        // The limit is in bytes, and text[cut] is the first byte left out. If a two-byte character
        // straddles the limit, that byte is a continuation byte and the cut moves back by one,
        // dropping the whole character.
        std::size_t cut = ACTIVITY_TEXT_MAX;
        // Back to the start of a UTF-8 character so no half character is sent.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
        text.resize(cut);
    }
    while (text.size() < ACTIVITY_TEXT_MIN) text += ' ';
    return text;
}

std::optional<double> job_start_from_signature(const std::string& job_sig) {
    const auto cut = job_sig.find_last_of('_');
    // The difference includes the underscore, so at most 15 digits pass, which a double holds
    // exactly. "a_b_1700000000" gives 1700000000; an empty tail, a non-digit or zero gives
    // nothing.
    if (cut == std::string::npos || cut + 1 >= job_sig.size() || job_sig.size() - cut > 16) return std::nullopt;
    double v = 0.0;
    for (std::size_t i = cut + 1; i < job_sig.size(); ++i) {
        const char c = job_sig[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10.0 + (c - '0');
    }
    return v > 0.0 ? std::optional<double>(v) : std::nullopt;
}

std::optional<nlohmann::json> presence_activity(const PresenceFacts& f) {
    if (!f.in_game) return std::nullopt;
    const std::string mode = mode_line(f);
    nlohmann::json activity = nlohmann::json::object();
    if (f.has_job) {
        activity["details"] = activity_text(f.origin + " → " + f.destination);
        std::string state = f.cargo.empty() ? std::string("Cursă în desfășurare") : f.cargo;
        const double km = std::trunc(f.remaining_km);
        // The distance is cut, not rounded: 12.9 shows 12 km and 0.7 shows none. Infinity and NaN
        // are excluded before the cast, where they would be undefined behaviour.
        if (std::isfinite(km) && km >= 1.0) state += " · " + std::to_string(static_cast<long long>(km)) + " km rămași";
        activity["state"] = activity_text(state);
        if (f.job_started) activity["timestamps"] = {{"start", static_cast<long long>(*f.job_started)}};
    } else {
        activity["details"] = activity_text("Condus liber, fără cursă");
        // The mode takes the second line only without a job; otherwise cargo and distance fill it
        // and the mode appears just in the image text below.
        if (!mode.empty()) activity["state"] = activity_text(mode);
    }
    activity["assets"] = {{"large_image", ACTIVITY_IMAGE},
                          {"large_text", activity_text(mode.empty() ? std::string("Calvora VTC") : "Calvora VTC · " + mode)}};
    activity["instance"] = false;
    return activity;
}

}  // namespace calvora::tracker::presence
