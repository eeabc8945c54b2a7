// The HUD's five update blocks and its position rules, as tables.
#include <gtest/gtest.h>

#include <limits>

#include "overlay/hud_view.h"

using namespace calvora::tracker::overlay;

namespace {
// Feeds HudData records to compute_hud_view and compares the texts and colours that come back,
// with no window or timer involved. Tests start either from a default record, which is signed out,
// or from signed_in(), and set just the fields that matter to the block under test. The tables put
// values on both sides of each limit, so a shifted comparison fails a named row. The
// remaining-distance text and the position rules are called directly.
HudData signed_in() {
    HudData d;
    d.is_logged_in = true;
    d.username = "ion";
    d.code = "CV-7";
    return d;
}
}  // namespace

TEST(HudView, SignedOutShowsTheNelogatRows) {
    HudData d;  // every default: signed out
    // A real score, to show that being signed out hides it: the text still reads "-- / 15 PCT".
    d.points = 12;
    const HudView v = compute_hud_view(d);
    EXPECT_EQ(v.driver_name, "@Nelogat");
    EXPECT_EQ(v.driver_name_color, "#f59e0b");
    EXPECT_EQ(v.driver_code, "--");
    EXPECT_EQ(v.points_text, "-- / 15 PCT");
    EXPECT_EQ(v.points_color, "#64748b");
    EXPECT_EQ(v.cargo_text, "🔒 Nelogat");
    EXPECT_EQ(v.route_text, "⚠️ Conectare necesară în Calvora Tracker");
    EXPECT_EQ(v.remaining_text, "⏳ Inactiv");
    EXPECT_EQ(v.remaining_color, "#64748b");
    EXPECT_EQ(v.divider_color, "#1e293b");

    // Signed in under the placeholder name counts as signed out for the driver block.
    HudData n = signed_in();
    // The login flag stays true here, so the name alone has to trigger the placeholder.
    n.username = "Nelogat";
    EXPECT_EQ(compute_hud_view(n).driver_name, "@Nelogat");
}

TEST(HudView, PointsRows) {
    struct Case {
        // Held as JSON because the score may be a whole number, a fraction or a string.
        nlohmann::json points;
        const char* dot;
        const char* text;
        const char* color;
    };
    // Zero and below mean suspended, 1 to 14 are amber, and 15 or more is green and capped, so 22
    // reads "15 / 15 PCT". A numeric string counts as its number: "9" gives the amber row. Text
    // that is no number is shown as it stands, in grey.
    const Case cases[] = {
        {0, "#ef4444", "PERMIS SUSPENDAT", "#ef4444"},
        {-3, "#ef4444", "PERMIS SUSPENDAT", "#ef4444"},
        {1, "#f59e0b", "1 / 15 PCT", "#f59e0b"},
        {7, "#f59e0b", "7 / 15 PCT", "#f59e0b"},
        {7.9, "#f59e0b", "7 / 15 PCT", "#f59e0b"},  // the fraction is dropped
        {14, "#f59e0b", "14 / 15 PCT", "#f59e0b"},
        {15, "#10b981", "15 / 15 PCT", "#10b981"},
        {22, "#10b981", "15 / 15 PCT", "#10b981"},
        {"9", "#f59e0b", "9 / 15 PCT", "#f59e0b"},
        {"--", "#64748b", "-- / 15 PCT", "#64748b"},
        {"n/a", "#64748b", "n/a / 15 PCT", "#64748b"},
    };
    for (const auto& c : cases) {
        HudData d = signed_in();
        d.points = c.points;
        const HudView v = compute_hud_view(d);
        EXPECT_EQ(v.points_dot_color, c.dot) << c.points;
        EXPECT_EQ(v.points_text, c.text) << c.points;
        EXPECT_EQ(v.points_color, c.color) << c.points;
        EXPECT_EQ(v.driver_name, "@ion");
        EXPECT_EQ(v.driver_name_color, "#ffffff");
        EXPECT_EQ(v.driver_code, "CV-7");
        EXPECT_EQ(v.driver_code_color, "#94a3b8");
    }
}

// The link text follows the SDK flag alone, while the driver dot combines both flags: green when
// both are set, amber when just one is, grey when neither is.
TEST(HudView, LinkBlockAndDriverDot) {
    struct Case {
        bool sdk, logged_in;
        const char* text;
        const char* color;
        const char* dot;
    };
    const Case cases[] = {
        {true, true, "ETS2 SDK", "#34d399", "#10b981"},
        {true, false, "ETS2 SDK", "#34d399", "#f59e0b"},
        {false, true, "Așteptare SDK", "#94a3b8", "#f59e0b"},
        {false, false, "Așteptare SDK", "#94a3b8", "#64748b"},
    };
    for (const auto& c : cases) {
        HudData d = c.logged_in ? signed_in() : HudData{};
        d.sdk_connected = c.sdk;
        const HudView v = compute_hud_view(d);
        EXPECT_EQ(v.link_text, c.text);
        EXPECT_EQ(v.link_color, c.color);
        // The failure label prints the two flags side by side, so "10" means SDK connected but
        // signed out.
        EXPECT_EQ(v.driver_dot_color, c.dot) << c.sdk << c.logged_in;
    }
}

// Matching ignores case and looks inside the text. "truckersmp singleplayer" contains both names
// and must give TruckersMP, so that test has to come first. Text that matches neither, the empty
// string included, falls back to Standby.
TEST(HudView, ModePillFirstMatchWins) {
    struct Case {
        const char* mode;
        const char* bg;
        const char* border;
        const char* icon;
        const char* name;
        const char* color;
    };
    const Case cases[] = {
        {"TruckersMP [Simulation 1]", "#082f49", "#0284c7", "🌐", "TruckersMP", "#38bdf8"},
        {"truckersmp singleplayer", "#082f49", "#0284c7", "🌐", "TruckersMP", "#38bdf8"},
        {"SINGLEPLAYER", "#064e3b", "#059669", "🕹️", "Singleplayer", "#34d399"},
        {"Standby", "#2e1e0a", "#b45309", "⏸️", "Standby", "#f59e0b"},
        {"", "#2e1e0a", "#b45309", "⏸️", "Standby", "#f59e0b"},
    };
    for (const auto& c : cases) {
        HudData d;
        d.mode = c.mode;
        const HudView v = compute_hud_view(d);
        EXPECT_EQ(v.pill_background, c.bg) << c.mode;
        EXPECT_EQ(v.pill_border, c.border);
        EXPECT_EQ(v.mode_icon, c.icon);
        EXPECT_EQ(v.mode_name, c.name);
        EXPECT_EQ(v.mode_color, c.color);
    }
}

TEST(HudView, SpeedLabel) {
    struct Case {
        double speed;
        const char* text;
        const char* color;
    };
    // The label is empty up to and including 5.0 and plain up to 90.0. The limits are compared
    // before the fraction is dropped: 90.4 already warns although it prints 90, and 5.1 is shown
    // as 5. NaN and infinity give no label, as neither has a whole number to print.
    const Case cases[] = {
        {0.0, "", ""},
        {5.0, "", ""},
        {5.1, "• 🚚 5 km/h", "#cbd5e1"},
        {90.0, "• 🚚 90 km/h", "#cbd5e1"},
        {90.4, "⚠️ 90 KM/H (MAX 95)", "#ef4444"},
        {131.99, "⚠️ 131 KM/H (MAX 95)", "#ef4444"},
        {std::numeric_limits<double>::quiet_NaN(), "", ""},
        {std::numeric_limits<double>::infinity(), "", ""},
    };
    for (const auto& c : cases) {
        HudData d;
        d.speed = c.speed;
        const HudView v = compute_hud_view(d);
        EXPECT_EQ(v.speed_text, c.text) << c.speed;
        EXPECT_EQ(v.speed_color, c.color) << c.speed;
    }
}

TEST(HudView, RemainingText) {
    // Up to 1.0 km the distance keeps one rounded decimal, so 0.46 reads 0.5; above that the
    // fraction is dropped, so 1.01 reads 1 and 12.9 reads 12. Zero, negative and NaN distances all
    // read as arrived.
    const std::pair<double, const char*> cases[] = {
        {0.0, "⏳ La destinație"},   {-2.0, "⏳ La destinație"},       {0.46, "⏳ 0.5 km rămași"},
        {1.0, "⏳ 1.0 km rămași"},   {1.01, "⏳ 1 km rămași"},          {12.9, "⏳ 12 km rămași"},
        {480.0, "⏳ 480 km rămași"}, {std::numeric_limits<double>::quiet_NaN(), "⏳ La destinație"},
    };
    for (const auto& [r, want] : cases) EXPECT_EQ(hud_remaining_text(r), want) << r;
}

// The order checked is signed out, voided by teleport, active job, then free. Each later state is
// built so that an earlier one could hide it.
TEST(HudView, RouteRowFirstConditionWins) {
    HudData job = signed_in();
    job.has_job = true;
    // The outer spaces must be gone from the row, and the empty destination below must turn into
    // "?".
    job.cargo = "  Oțel laminat  ";
    job.origin = "Cluj";
    job.destination = "";
    job.remaining_km = 12.9;
    HudView v = compute_hud_view(job);
    EXPECT_EQ(v.cargo_text, "📦 Oțel laminat");
    EXPECT_EQ(v.cargo_color, "#38bdf8");
    EXPECT_EQ(v.route_text, "📍 Cluj ➔ 🏁 ?");
    EXPECT_EQ(v.route_color, "#f1f5f9");
    EXPECT_EQ(v.remaining_text, "⏳ 12 km rămași");
    EXPECT_EQ(v.remaining_color, "#34d399");
    EXPECT_EQ(v.divider_color, "#334155");

    // Twenty-five characters (with non-ASCII ones): only the first twenty are shown.
    job.cargo = "Mașini agricole grele XYZ";
    // The cut counts characters, not bytes: "ș" takes two bytes in UTF-8, so cutting at twenty
    // bytes would end at "gre" instead of "grel".
    EXPECT_EQ(compute_hud_view(job).cargo_text, "📦 Mașini agricole grel");
    // Blank cargo trims to nothing, but the origin is still set, so the row stays an active job
    // under a generic cargo name.
    job.cargo = "   ";
    EXPECT_EQ(compute_hud_view(job).cargo_text, "📦 Marfă Activă");

    // Teleport-voided job while signed in.
    HudData voided = job;
    // The copy keeps has_job set, so this also shows that the voided state beats the active job.
    voided.is_teleport_cancelled = true;
    v = compute_hud_view(voided);
    EXPECT_EQ(v.cargo_text, "🚨 CURSĂ ANULATĂ");
    EXPECT_EQ(v.cargo_color, "#ef4444");
    EXPECT_EQ(v.route_text, "⚠️ Teleport / Consolă detectată!");
    EXPECT_EQ(v.route_color, "#f87171");
    EXPECT_EQ(v.remaining_text, "🚫 Invalidată");
    EXPECT_EQ(v.divider_color, "#ef4444");

    // ... and while signed out the signed-out row wins.
    voided.is_logged_in = false;
    EXPECT_EQ(compute_hud_view(voided).cargo_text, "🔒 Nelogat");

    // Active job with empty cargo and cities: the free state.
    HudData empty = signed_in();
    // The job flag alone is not enough: with no cargo, origin or destination there is nothing to
    // show.
    empty.has_job = true;
    v = compute_hud_view(empty);
    EXPECT_EQ(v.cargo_text, "📦 Liber (Fără cursă)");
    EXPECT_EQ(v.route_text, "📍 Așteptare preluare cursă...");
    EXPECT_EQ(v.remaining_text, "⏳ -- km");
    EXPECT_EQ(v.remaining_color, "#475569");
    EXPECT_EQ(v.divider_color, "#1e293b");
}

TEST(HudPosition, TopRightAndTheStoredPositionRule) {
    // The results fit screen width minus window width minus 140, with the window counted as at
    // least 480 wide: 1920 - 480 - 140 = 1300 and 1920 - 600 - 140 = 1180. The narrow screen would
    // give -120, which is raised to 24.
    EXPECT_EQ(top_right_pos(1920, 430), (HudPoint{1300, 24}));
    EXPECT_EQ(top_right_pos(1920, 600), (HudPoint{1180, 24}));
    EXPECT_EQ(top_right_pos(500, 480), (HudPoint{24, 24}));  // narrow screen: never left of 24

    // A missing x, one of at most 50, or exactly 1414 is replaced. The neighbours 51 and 1413 must
    // be kept, which pins 1414 as a single value and not a range.
    EXPECT_TRUE(needs_default_position(std::nullopt));
    EXPECT_TRUE(needs_default_position(30));
    EXPECT_TRUE(needs_default_position(50));
    EXPECT_FALSE(needs_default_position(51));
    EXPECT_TRUE(needs_default_position(1414));
    EXPECT_FALSE(needs_default_position(1413));
}
