// The speed dial: bands at their edges, the needle's glide, clamping and the drawn colours.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <cmath>

#include "ui/speedometer.h"

namespace {

using calvora::tracker::ui::gauge_frame;
using calvora::tracker::ui::RealisticTruckSpeedometer;

struct BandCase {
    double speed;
    const char* neon;
    const char* status;
};

TEST(Gauge, BandsAtTheirEdges) {
    const BandCase cases[] = {
        {0.0, "#00f0ff", "● STANDBY // CALVORA"},
        {50.0, "#00f0ff", "● STANDBY // CALVORA"},
        {50.01, "#ff2a55", "● RADAR ACTIV // CALVORA"},
        {90.99, "#ff2a55", "● RADAR ACTIV // CALVORA"},
        {91.0, "#fbbf24", "⚠️ AVERTIZARE VITEZĂ (91+)"},
        {95.0, "#fbbf24", "⚠️ AVERTIZARE VITEZĂ (91+)"},
        {95.01, "#f43f5e", "⛔ LIMITĂ DEPĂȘITĂ (>95)"},
        {130.0, "#f43f5e", "⛔ LIMITĂ DEPĂȘITĂ (>95)"},
    };
    for (const BandCase& c : cases) {
        const auto f = gauge_frame(c.speed, "N");
        EXPECT_STREQ(f.neon, c.neon) << c.speed;
        EXPECT_STREQ(f.status, c.status) << c.speed;
    }
}

TEST(Gauge, ZeroAndOverScale) {
    const auto zero = gauge_frame(0.0, "N");
    EXPECT_FALSE(zero.active_arc);
    EXPECT_DOUBLE_EQ(zero.needle_deg, 140.0);
    EXPECT_EQ(zero.readout, "0");
    EXPECT_FALSE(gauge_frame(0.2, "N").active_arc);
    EXPECT_TRUE(gauge_frame(0.3, "N").active_arc);

    const auto over = gauge_frame(130.0, "D12");
    EXPECT_DOUBLE_EQ(over.needle_deg, 400.0);
    EXPECT_DOUBLE_EQ(over.sweep_deg, 260.0);
    EXPECT_EQ(over.readout, "130");
    EXPECT_EQ(gauge_frame(59.9, "N").readout, "59");
    EXPECT_DOUBLE_EQ(gauge_frame(60.0, "N").needle_deg, 270.0);
}

TEST(Gauge, GearColours) {
    EXPECT_STREQ(gauge_frame(0, "N").gear_colour, "#94a3b8");
    EXPECT_STREQ(gauge_frame(0, "D12").gear_colour, "#00f0ff");
    EXPECT_STREQ(gauge_frame(0, "R1").gear_colour, "#00f0ff");
}

TEST(Gauge, NeedleGlidesFortyFivePercentAndSnapsWithinAFifth) {
    RealisticTruckSpeedometer g;
    const double expected[] = {36.0, 55.8, 66.69, 72.6795};
    for (double e : expected) {
        g.set_speed(80.0, "D6");
        EXPECT_NEAR(g.displayed_speed(), e, 1e-9);
    }
    for (int i = 0; i < 20; ++i) g.set_speed(80.0, "D6");
    EXPECT_DOUBLE_EQ(g.displayed_speed(), 80.0);
    g.set_speed(80.15, "D6");
    EXPECT_DOUBLE_EQ(g.displayed_speed(), 80.15) << "a gap of 0.2 or less is closed at once";
    g.set_speed(-5.0, "R1");
    EXPECT_DOUBLE_EQ(g.target_speed(), 0.0);
    EXPECT_EQ(g.gear_text(), "R1");
    EXPECT_NEAR(g.displayed_speed(), 80.15 * 0.55, 1e-9);
}

TEST(Gauge, DrawsTheBandColourAtTheHubAndNothingRedOnTheTrackAtZero) {
    RealisticTruckSpeedometer g;
    for (int i = 0; i < 40; ++i) g.set_speed(120.0, "D12");
    QImage img(255, 210, QImage::Format_ARGB32);
    QPainter p(&img);
    g.draw_gauge(p, g.displayed_speed());
    p.end();
    // Hub centre is filled with the neon colour; at 120 km/h that is the limit red.
    EXPECT_EQ(img.pixelColor(127, 102).name(), QStringLiteral("#f43f5e"));

    QImage idle(255, 210, QImage::Format_ARGB32);
    QPainter q(&idle);
    RealisticTruckSpeedometer g0;
    g0.draw_gauge(q, 0.0);
    q.end();
    EXPECT_EQ(idle.pixelColor(127, 102).name(), QStringLiteral("#00f0ff"));
    // A point of the track between two ticks (52.5 km/h, radius 77): plain track colour when
    // idle, the neon arc when the needle is past it.
    const double a = calvora::tracker::ui::gauge_angle(52.5) * 3.14159265358979 / 180.0;
    const int x = static_cast<int>(std::lround(127.5 + 77 * std::cos(a)));
    const int y = static_cast<int>(std::lround(102 + 77 * std::sin(a)));
    EXPECT_EQ(idle.pixelColor(x, y).name(), QStringLiteral("#141f36"));
    EXPECT_EQ(img.pixelColor(x, y).name(), QStringLiteral("#f43f5e"));
}

TEST(Gauge, RedrawsOnlyWhenTheDriverCouldSeeADifference) {
    struct Case {
        double drawn, next;
        const char *drawn_gear, *next_gear;
        bool redraw;
    };
    const Case cases[] = {
        {89.70, 89.80, "D11", "D11", false},  // cruising: a hundredth or ten of a km/h
        {89.70, 89.96, "D11", "D11", true},   // the needle moved a visible step
        {89.95, 90.01, "D11", "D11", true},   // another readout
        {90.95, 91.00, "D11", "D11", true},   // into the warning band by a hair
        {95.00, 95.05, "D12", "D12", true},   // over the limit by a hair
        {50.00, 50.05, "D8", "D8", true},     // out of standby
        {60.00, 60.00, "D8", "D9", true},     // a gear change alone
        {0.00, 0.10, "N", "N", false},        // creeping: no arc yet, same readout
        {0.20, 0.24, "N", "N", true},         // the arc appears
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calvora::tracker::ui::gauge_picture_changed(gauge_frame(c.drawn, c.drawn_gear),
                                                              gauge_frame(c.next, c.next_gear)),
                  c.redraw)
            << c.drawn << " -> " << c.next << " " << c.next_gear;
    }
}

TEST(Gauge, TheReadoutAndItsUnitDoNotTouch) {
    // Below the hub, in the dial's middle: white pixels are the readout, neon ones "KM/H" (at
    // these speeds the needle points upwards, out of the way).
    for (const double speed : {60.0, 88.0, 110.0}) {
        RealisticTruckSpeedometer g;
        QImage img(255, 210, QImage::Format_ARGB32);
        img.fill(Qt::black);
        QPainter p(&img);
        g.draw_gauge(p, speed);
        p.end();
        const QColor neon(speed > 95.0 ? "#f43f5e" : "#ff2a55");
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 90;
        };
        const auto row_has = [&](int y, QColor colour) {
            for (int x = 127 - 24; x <= 127 + 24; ++x)
                if (near(img.pixelColor(x, y), colour)) return true;
            return false;
        };
        int readout_bottom = -1, unit_top = 1000, unit_rows = 0;
        for (int y = 102 + 17; y < 102 + 57; ++y)
            if (row_has(y, Qt::white)) readout_bottom = y;
        for (int y = readout_bottom + 1; y < 102 + 57; ++y)
            if (row_has(y, neon)) {
                unit_top = std::min(unit_top, y);
                ++unit_rows;
            }
        ASSERT_GT(readout_bottom, 0) << speed;
        ASSERT_GT(unit_rows, 4) << speed << ": the unit is drawn under the readout";
        EXPECT_GE(unit_top - readout_bottom, 3) << speed << ": rows between the digits and KM/H";
    }
}

}  // namespace
