/*
 * Pure rules for a driver's licence points and account status. The functions keep no state: a
 * caller passes in the licence as stored and gets back a changed copy, which it must save itself.
 * Kilometres driven earn points back and an infraction takes them away, while the access check
 * combines the resulting points with the status set by staff.
 */
#include "calvora/standin/licence_rules.h"

#include <algorithm>

namespace calvora::tools::standin {

bool job_rejected(bool disqualified, double max_speed) {
    return disqualified || max_speed > SPEED_LIMIT_KMH;
}

JobCredit credit_clean_km(LicenceState before, double distance_km) {
    JobCredit credit{before, 0};
    // Kilometres add up even at full or 0 points. A zero or negative distance adds nothing, but
    // the loop below can still spend kilometres saved earlier.
    if (distance_km > 0.0) credit.after.clean_km += distance_km;
    // Points only come back to a reduced licence; 0 points is a suspension the staff lifts.
    while (credit.after.points > 0 && credit.after.points < FULL_POINTS &&
           credit.after.clean_km >= RECOVERY_KM) {
        // One point short of FULL_POINTS, the gain is capped at 1, yet a whole RECOVERY_KM is
        // still spent.
        const int gain = std::min(MAX_POINTS_REGAINED, FULL_POINTS - credit.after.points);
        credit.after.points += gain;
        credit.awarded_points += gain;
        credit.after.clean_km -= RECOVERY_KM;
    }
    return credit;
}

InfractionResult apply_infraction(LicenceState before) {
    InfractionResult result{before, 0, false};
    // The clamp keeps points from going below 0, so a driver at 0 loses nothing but is still
    // reported as suspended.
    result.deducted = std::clamp(before.points, 0, INFRACTION_POINTS);
    result.after.points = before.points - result.deducted;
    result.after.clean_km = 0.0;
    result.suspended = result.after.points <= 0;
    return result;
}

DriverStatus parse_driver_status(const std::string& text) {
    if (text == "banned") return DriverStatus::banned;
    if (text == "suspended") return DriverStatus::suspended;
    // Unknown or empty text counts as active.
    return DriverStatus::active;
}

const char* to_string(DriverStatus status) {
    switch (status) {
        case DriverStatus::banned: return "banned";
        case DriverStatus::suspended: return "suspended";
        case DriverStatus::active: break;
    }
    return "active";
}

Access access_of(DriverStatus status, int points, const std::string& sanction_message) {
    auto with_message = [&](const char* fallback) {
        return sanction_message.empty() ? std::string(fallback) : sanction_message;
    };
    // Status is tested before points, so a banned driver at 0 points gets the ban's code and
    // message.
    switch (status) {
        case DriverStatus::banned:
            return {false, "banned", with_message("Contul tău a fost banat de conducerea Calvora.")};
        case DriverStatus::suspended:
            return {false, "suspended", with_message("Contul tău a fost suspendat de conducerea Calvora.")};
        case DriverStatus::active: break;
    }
    if (points <= 0)
        return {false, "license_suspended",
                "Permisul tău a ajuns la 0 puncte și a fost suspendat. Contactează conducerea."};
    return {};
}

}  // namespace calvora::tools::standin
