// What friends see in Discord: the driver's current job or free roam, and the game mode, as
// short Romanian lines. Pure: facts in, activity out.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace calvora::tracker::presence {

// Discord refuses shorter lines and cuts nothing itself.
inline constexpr std::size_t ACTIVITY_TEXT_MIN = 2;
inline constexpr std::size_t ACTIVITY_TEXT_MAX = 128;
// The image key the company's Discord application carries.
inline constexpr const char* ACTIVITY_IMAGE = "calvora";

struct PresenceFacts {
    bool in_game = false;
    std::string game_mode;    // "TruckersMP", "Singleplayer", "None"
    std::string server_name;  // the TruckersMP server, when known
    bool has_job = false;
    std::string origin, destination, cargo;
    double remaining_km = 0.0;
    std::optional<double> job_started;  // seconds since the Unix epoch
};

// nullopt: nothing to show (the game is not running).
std::optional<nlohmann::json> presence_activity(const PresenceFacts& facts);

// A line Discord takes: cut to 128 bytes on a character boundary, padded when shorter than 2.
std::string activity_text(std::string text);

// The start time a job signature carries ("<route key>_<whole seconds>"), if any.
std::optional<double> job_start_from_signature(const std::string& job_sig);

}  // namespace calvora::tracker::presence
