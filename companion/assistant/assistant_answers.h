// The answer to a driver's question from the telemetry frame the page sends: the tracker's
// members, and the page's own estimates from what it observed (`avg_speed_kmh`,
// `fuel_l_per_100km`) when it has them. What the frame cannot know is said to be unknown.
#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace calvora::assistant {

std::string answer_question(const std::string& question, const nlohmann::json& telemetry, std::time_t now);

}  // namespace calvora::assistant
