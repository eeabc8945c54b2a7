// The company's licence rules as the stand-in backend applies them: which jobs count, how clean
// kilometres buy points back, what an infraction costs, and who may use the tracker.
#pragma once

#include <string>

namespace calvora::tools::standin {

inline constexpr int FULL_POINTS = 15;
inline constexpr double SPEED_LIMIT_KMH = 95.0;
inline constexpr double RECOVERY_KM = 2000.0;
inline constexpr int INFRACTION_POINTS = 3;
inline constexpr int MAX_POINTS_REGAINED = 3;
inline constexpr double ONLINE_WINDOW_S = 30.0;

struct LicenceState {
    int points = FULL_POINTS;
    double clean_km = 0.0;
};

// A job is rejected when the tracker disqualified it or its top speed broke the limit.
bool job_rejected(bool disqualified, double max_speed);

struct JobCredit {
    LicenceState after;
    int awarded_points = 0;
};
// Credits an accepted job's distance. Every full RECOVERY_KM of clean driving on a reduced
// licence gives back min(3, 15 - points); those kilometres are then used up. A full licence
// keeps counting (an infraction resets the count anyway); a suspended one regains nothing.
JobCredit credit_clean_km(LicenceState before, double distance_km);

struct InfractionResult {
    LicenceState after;
    int deducted = 0;
    bool suspended = false;
};
// One speed infraction: 3 points off (never below 0) and the clean kilometres start again.
InfractionResult apply_infraction(LicenceState before);

enum class DriverStatus { active, banned, suspended };
DriverStatus parse_driver_status(const std::string& text);  // unknown text: active
const char* to_string(DriverStatus status);

struct Access {
    bool allowed = true;
    std::string code;     // "banned", "suspended", "license_suspended"; empty when allowed
    std::string message;  // why, in the driver's language
};
// Account sanctions come before the licence: a banned driver with 0 points is "banned".
Access access_of(DriverStatus status, int points, const std::string& sanction_message);

}  // namespace calvora::tools::standin
