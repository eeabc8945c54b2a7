// The HUD feed: the values that both the full sync and the live refresh hand to the HUD,
// computed from the tracker state by one rule.
//
// API:
//   HudData hud_feed(state, game_mode, speed)
//       game_mode is asked only while the telemetry link is up (detect_game_and_mode's
//       game_mode; nullopt = member missing = "Singleplayer"); speed defaults to current_speed.
//   std::optional<double> remaining_km_for(job)
//       remaining_route_km, or the job's planned distance when a job is active and nothing
//       remains; nullopt when that distance cannot be read as a number.
//   std::optional<double> python_float(json)   a json value read as Python's float() would
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "calvora/shared/tracker_state.h"
#include "overlay/hud_view.h"

namespace calvora::tracker::overlay {

using GameModeFn = std::function<std::optional<std::string>()>;

std::optional<double> python_float(const nlohmann::ordered_json& value);
std::optional<double> remaining_km_for(const shared::JobFields& job);
// A job_data text member, empty when missing or not a text.
std::string job_text(const nlohmann::ordered_json& job_data, const char* key);

HudData hud_feed(const shared::TrackerState& state, const GameModeFn& game_mode,
                 std::optional<double> speed = std::nullopt);

}  // namespace calvora::tracker::overlay
