// The values one live refresh shows, taken by the caller (job values under the job lock).
#pragma once

#include <optional>
#include <string>

namespace calvora::tracker::ui {

struct LiveRefresh {
    double speed = 0.0;
    std::string gear = "N";
    double fuel = 0.0, fuel_cap = 0.0, damage = 0.0, rpm = 0.0;
    double wear[6] = {0, 0, 0, 0, 0, 0};  // engine, transmission, cabin, chassis, wheels, trailer
    bool has_active_job = false;
    std::optional<double> total_km;      // job "distance"; nullopt when it is not a number
    std::optional<double> remaining_km;  // remaining_route_km
    std::string job_truck;               // job "truck", empty when missing
    double max_speed_reached = 0.0;
    bool is_disqualified_for_speed = false;
};

}  // namespace calvora::tracker::ui
