// The dashboard side of one live refresh, case by case.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>

#include "ui/look.h"
#include "ui/tracker_window.h"

namespace {

using calvora::tracker::ui::LiveRefresh;
using calvora::tracker::ui::TrackerWindow;
using calvora::tracker::ui::fg_of;

// Each test gets its own window, built but not shown, so no state passes from one test to another.
// A refresh is handed over as a plain value and its effect is read back from the labels.
class LiveRefreshTest : public ::testing::Test {
protected:
    void SetUp() override { w.build_ui_layout(); }
    TrackerWindow w;
};

TEST_F(LiveRefreshTest, CargoIntegrityBands) {
    struct Case {
        double damage;
        const char* text;
        const char* colour;
    };
    // The band is chosen from the raw value and the text is rounded afterwards. So 0.04 reads 0.0%
    // but is not in the undamaged band, 20.04 reads 20.0% but is already amber, and 34.99 reads
    // 35.0% yet stays amber. A negative value counts as no damage.
    const Case cases[] = {
        {0.0, "0.0% (100% SĂNĂTATE)", "#10b981"},     {-1.0, "0.0% (100% SĂNĂTATE)", "#10b981"},
        {0.04, "0.0% (ACCEPTAT ≤20%)", "#10b981"},    {20.0, "20.0% (ACCEPTAT ≤20%)", "#10b981"},
        {20.04, "20.0% DAUNE MARI", "#f59e0b"},       {34.99, "35.0% DAUNE MARI", "#f59e0b"},
        {35.0, "35.0% DAUNE SEVERE", "#ef4444"},      {100.0, "100.0% DAUNE SEVERE", "#ef4444"},
    };
    for (const Case& c : cases) {
        // A fresh value for each case leaves the other fields at their defaults, so nothing but
        // the damage varies.
        LiveRefresh v;
        v.damage = c.damage;
        w.apply_live_refresh(v, "");
        EXPECT_EQ(w.dashboard->lbl_dmg->text(), QString::fromUtf8(c.text)) << c.damage;
        EXPECT_EQ(fg_of(w.dashboard->lbl_dmg), QString::fromLatin1(c.colour)) << c.damage;
    }
}

TEST_F(LiveRefreshTest, MaxSpeedFuelAndDiagnostics) {
    LiveRefresh v;
    v.max_speed_reached = 95.0;
    // Litres and percent are cut, not rounded: 412.7 reads 412 L, and 412.7 of 1000 is 41.27,
    // shown as 41%. The rpm of 1499.9 likewise reads 1499.
    v.fuel = 412.7;
    v.fuel_cap = 1000.0;
    v.rpm = 1499.9;
    // The wear slots are tied to labels by position: 0 feeds the engine and 5 the trailer. Here
    // 100.0 is already a percentage, not a fraction.
    v.wear[0] = 100.0;
    v.wear[5] = 12.34;
    w.apply_live_refresh(v, "");
    EXPECT_EQ(w.dashboard->lbl_max_speed->text(), QStringLiteral("95.0 KM/H"));
    EXPECT_EQ(fg_of(w.dashboard->lbl_max_speed), QStringLiteral("#ffffff"));
    EXPECT_EQ(w.dashboard->lbl_fuel->text(), QStringLiteral("412 L (41%)"));
    EXPECT_EQ(w.truck_view->diag_engine->text(), QStringLiteral("100.0%"));
    EXPECT_EQ(fg_of(w.truck_view->diag_engine), QStringLiteral("#38bdf8"));
    EXPECT_EQ(w.truck_view->diag_trailer->text(), QStringLiteral("12.3%"));
    EXPECT_EQ(w.truck_view->diag_rpm_lbl->text(), QStringLiteral("Turație: 1499 RPM"));
    EXPECT_EQ(w.truck_view->diag_fuel_lbl->text(), QStringLiteral("Combustibil: 412 L"));

    // Exactly 95.0 was still white above; the first value past it turns red, so the limit itself
    // is allowed.
    v.max_speed_reached = 95.1;
    w.apply_live_refresh(v, "");
    EXPECT_EQ(fg_of(w.dashboard->lbl_max_speed), QStringLiteral("#ef4444"));
    v.max_speed_reached = 60.0;
    // The speed is back to 60, so the red can come only from the flag: either condition is enough.
    v.is_disqualified_for_speed = true;
    w.apply_live_refresh(v, "");
    EXPECT_EQ(fg_of(w.dashboard->lbl_max_speed), QStringLiteral("#ef4444"));

    // A tank size of zero must not be divided by; the percentage falls back to 0 while the litres
    // are still shown.
    v.fuel_cap = 0.0;
    w.apply_live_refresh(v, "");
    EXPECT_EQ(w.dashboard->lbl_fuel->text(), QStringLiteral("412 L (0%)"));
}

TEST_F(LiveRefreshTest, RouteProgressOnlyWithAJobAndPositiveDistances) {
    struct Case {
        bool job;
        std::optional<double> total, remaining;
        double before, after;
    };
    // Progress is (total - remaining) / total, with a floor of 0.05. With 499 of 500 km left it
    // would be 0.002, and with 600 left -0.2, so both give 0.05. Without a job, with a missing
    // total, or with a zero total or remaining distance, the earlier 0.3 stays.
    const Case cases[] = {
        {true, 500.0, 499.0, 0.0, 0.05},  {true, 500.0, 250.0, 0.0, 0.5},   {true, 500.0, 0.0, 0.3, 0.3},
        {true, 500.0, 600.0, 0.0, 0.05},  {false, 500.0, 250.0, 0.3, 0.3},  {true, std::nullopt, 10.0, 0.3, 0.3},
        {true, 0.0, 10.0, 0.3, 0.3},
    };
    for (const Case& c : cases) {
        // A known starting value is needed to tell "left as it was" from "set to something".
        w.set_route_progress(c.before);
        LiveRefresh v;
        v.has_active_job = c.job;
        v.total_km = c.total;
        v.remaining_km = c.remaining;
        w.apply_live_refresh(v, "");
        EXPECT_NEAR(w.route_progress(), c.after, 1e-9);
        // The bar counts in thousandths, so a progress of 0.5 must stand at 500. It has to agree
        // with the stored progress also when that was left unchanged.
        EXPECT_EQ(w.dashboard->progress_route->value(), static_cast<int>(std::lround(c.after * 1000)));
    }
}

TEST_F(LiveRefreshTest, TruckNameCutAndKeptAfterTheJob) {
    LiveRefresh v;
    EXPECT_EQ(w.apply_live_refresh(v, ""), "");
    EXPECT_EQ(w.dashboard->lbl_truck_name->text(), QStringLiteral("Camion Companie"));
    // The label takes the first 20 characters, which ends this name at "High".
    v.job_truck = "Scania R 730 V8 Highline ";  // 25 characters
    std::string last = w.apply_live_refresh(v, "");
    EXPECT_EQ(w.dashboard->lbl_truck_name->text(), QStringLiteral("Scania R 730 V8 High"));
    v.job_truck = "Mercedes-Benz Actros Ș";  // cut by characters, not bytes
    last = w.apply_live_refresh(v, last);
    EXPECT_EQ(w.dashboard->lbl_truck_name->text(), QStringLiteral("Mercedes-Benz Actros"));
    // With no truck in the refresh, the name handed in from the previous call is used. The caller
    // therefore has to keep the returned value and pass it back each time.
    v.job_truck.clear();
    last = w.apply_live_refresh(v, last);
    // The returned name is the full one; the shortening applies to the label alone.
    EXPECT_EQ(last, "Mercedes-Benz Actros Ș");
    EXPECT_EQ(w.dashboard->lbl_truck_name->text(), QStringLiteral("Mercedes-Benz Actros"));
}

}  // namespace

namespace {

TEST_F(LiveRefreshTest, AMinimisedWindowKeepsOnlyTheRouteAndCatchesUpWhenRestored) {
    w.show();
    LiveRefresh v;
    v.fuel = 400.0;
    v.fuel_cap = 1000.0;
    w.apply_live_refresh(v, "");
    w.show_gauge(40.0, "D6");
    // The box text and the dial position are noted before minimising, as the reference for "not
    // touched".
    const QString fuel_before = w.dashboard->lbl_fuel->text();
    const double dial_before = w.dashboard->arc_gauge->displayed_speed();

    w.showMinimized();
    // Without a window that really is minimised, the checks below would test the ordinary refresh
    // path.
    ASSERT_TRUE(w.isMinimized());
    v.fuel = 300.0;
    v.has_active_job = true;
    v.total_km = 100.0;
    v.remaining_km = 25.0;
    v.job_truck = "Volvo FH16";
    EXPECT_EQ(w.apply_live_refresh(v, ""), "Volvo FH16") << "the truck to remember still follows";
    w.show_gauge(88.0, "D11");
    // (100 - 25) / 100 = 0.75, so the progress is computed even though the labels are left alone.
    EXPECT_DOUBLE_EQ(w.route_progress(), 0.75) << "other threads read the route progress";
    EXPECT_EQ(w.dashboard->lbl_fuel->text(), fuel_before) << "no box work while minimised";
    EXPECT_EQ(w.dashboard->arc_gauge->displayed_speed(), dial_before);

    // No new refresh is passed in and no events are handled by the test after this call, so
    // restoring must itself apply the values received while minimised.
    w.showNormal();
    EXPECT_EQ(w.dashboard->lbl_fuel->text(), QStringLiteral("300 L (30%)")) << "one refresh on the way back";
    EXPECT_EQ(w.dashboard->lbl_truck_name->text(), QStringLiteral("Volvo FH16"));
    EXPECT_EQ(w.dashboard->arc_gauge->gear_text(), "D11");
    // The dial is only required to have moved up from its earlier position, not to stand at 88
    // already.
    EXPECT_GT(w.dashboard->arc_gauge->displayed_speed(), dial_before);
}

}  // namespace
