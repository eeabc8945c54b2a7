// The stand-in's licence decisions as tables.
#include <gtest/gtest.h>

#include "calvora/standin/licence_rules.h"

namespace calvora::tools::standin {
namespace {

// Tables for four pure decisions: whether a job is rejected, what clean kilometres earn, what an
// infraction costs and whether a driver may use the tracker. Each row gives the inputs and the
// full expected result, with rows placed on both sides of every limit. No server or database takes
// part, so a failure here points at the rule itself.
TEST(LicenceRules, JobVerdict) {
    struct Case {
        bool disqualified;
        double max_speed;
        bool rejected;
    } cases[] = {
        {false, 0.0, false}, {false, 95.0, false}, {false, 95.05, true},
        {true, 60.0, true},  {false, 130.0, true},
    };
    // The speed limit is inclusive: 95.0 passes and 95.05 does not. Disqualification rejects the
    // job at any speed, as at 60.0.
    for (const auto& c : cases)
        EXPECT_EQ(job_rejected(c.disqualified, c.max_speed), c.rejected) << c.disqualified << " " << c.max_speed;
}

TEST(LicenceRules, CleanKilometresBuyPointsBack) {
    struct Case {
        int points;
        double km;
        double distance;
        int points_after;
        double km_after;
        int awarded;
    } cases[] = {
        {15, 100.0, 500.0, 15, 600.0, 0},     // full licence keeps counting
        {15, 1900.0, 500.0, 15, 2400.0, 0},   // and gains nothing above 15
        {10, 1500.0, 499.9, 10, 1999.9, 0},   // just below the threshold
        {10, 1500.0, 500.0, 13, 0.0, 3},      // threshold reached: +3 at most
        {14, 1800.0, 700.0, 15, 500.0, 1},    // only up to 15
        {13, 1999.0, 2.0, 15, 1.0, 2},
        {5, 0.0, 4100.0, 11, 100.0, 6},       // a long job crosses the threshold twice
        {0, 2500.0, 100.0, 0, 2600.0, 0},     // a suspended licence regains nothing
        {12, 10.0, -5.0, 12, 10.0, 0},        // a negative distance credits nothing
    };
    for (const auto& c : cases) {
        // Each full 2000 km is used up for up to 3 points, and the rest is carried on. From 5
        // points, 4100 km gives two steps: 11 points and 100 km left. From 14 points, 1800 + 700 =
        // 2500 km gives only 1 point, yet the whole 2000 km is spent.
        const JobCredit r = credit_clean_km({c.points, c.km}, c.distance);
        EXPECT_EQ(r.after.points, c.points_after) << c.points << "/" << c.km << "+" << c.distance;
        EXPECT_NEAR(r.after.clean_km, c.km_after, 1e-9) << c.points << "/" << c.km << "+" << c.distance;
        EXPECT_EQ(r.awarded_points, c.awarded) << c.points << "/" << c.km << "+" << c.distance;
    }
}

TEST(LicenceRules, InfractionCostsThreePointsAndResetsCleanKm) {
    struct Case {
        int points;
        int after;
        int deducted;
        bool suspended;
    } cases[] = {{15, 12, 3, false}, {4, 1, 3, false}, {3, 0, 3, true}, {2, 0, 2, true}, {0, 0, 0, true}};
    for (const auto& c : cases) {
        // Starts with kilometres on the counter so that the reset to zero is visible.
        const InfractionResult r = apply_infraction({c.points, 1234.5});
        EXPECT_EQ(r.after.points, c.after) << c.points;
        // The deduction is what was really taken, not the nominal 3: a licence with 2 points loses
        // 2 and ends at 0, which also suspends it.
        EXPECT_EQ(r.deducted, c.deducted) << c.points;
        EXPECT_EQ(r.suspended, c.suspended) << c.points;
        EXPECT_EQ(r.after.clean_km, 0.0);
    }
}

TEST(LicenceRules, AccessTable) {
    struct Case {
        DriverStatus status;
        int points;
        std::string message;
        bool allowed;
        std::string code;
        std::string shown;
    } cases[] = {
        {DriverStatus::active, 15, "", true, "", ""},
        {DriverStatus::active, 1, "", true, "", ""},
        {DriverStatus::active, 0, "", false, "license_suspended",
         "Permisul tău a ajuns la 0 puncte și a fost suspendat. Contactează conducerea."},
        {DriverStatus::banned, 0, "", false, "banned", "Contul tău a fost banat de conducerea Calvora."},
        {DriverStatus::banned, 15, "Trișat la livrări.", false, "banned", "Trișat la livrări."},
        {DriverStatus::suspended, 15, "", false, "suspended", "Contul tău a fost suspendat de conducerea Calvora."},
    };
    for (const auto& c : cases) {
        // A sanction outranks the points: a banned driver with 0 points gets banned, not
        // license_suspended. An empty message is replaced by the standard text for that code.
        const Access a = access_of(c.status, c.points, c.message);
        EXPECT_EQ(a.allowed, c.allowed) << to_string(c.status) << c.points;
        EXPECT_EQ(a.code, c.code) << to_string(c.status) << c.points;
        EXPECT_EQ(a.message, c.shown) << to_string(c.status) << c.points;
    }
    EXPECT_EQ(parse_driver_status("banned"), DriverStatus::banned);
    // Unknown status text reads as active, so a misspelt status does not block a driver.
    EXPECT_EQ(parse_driver_status("whatever"), DriverStatus::active);
}

}  // namespace
}  // namespace calvora::tools::standin
