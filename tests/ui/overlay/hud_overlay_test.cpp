// The HUD window on the offscreen platform: window properties, labels after update_data,
// dragging from a label, and the focus check driving the real window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>

#include "overlay/qt/in_game_hud_overlay.h"
#include "overlay_fixture.h"

using namespace calvora::tracker::overlay;
using calvora::test::OverlayContext;

namespace {

// Runs the HUD against the fixture's manual dispatcher, with hooks that answer from plain fields,
// so a test decides whether the game is in front and when time passes. Tests either push data and
// read the labels back, advance the dispatcher to let the focus check show or hide the window, or
// send mouse events straight to a widget. The hooks record the window id they were asked with and
// the number of saves. Positions are compared both on the widget and in the shared state.
struct Hud : OverlayContext {
    bool game_front = false;
    calvora::platform::WindowId asked_with = 0;
    int saves = 0;
    // Declared last, so the fields its hooks use through this exist before it is built and outlive
    // it.
    InGameHUDOverlay hud;

    // No x means the default place at the top right; a test that needs a known start passes both
    // coordinates.
    explicit Hud(std::optional<int> x = std::nullopt, std::optional<int> y = 24)
        : hud(ctx,
              InGameHudHooks{[this](calvora::platform::WindowId own) {
                                 asked_with = own;
                                 return game_front;
                             },
                             [this] { ++saves; }},
              x, y) {}

    QString text(const char* name) const { return hud.label(name)->text(); }
    // Reads the colour the overlay recorded as a property on the label, so no painting is needed
    // to check it.
    QString color(const char* name) const { return hud.label(name)->property("hudColor").toString(); }
};

// The global position is worked out from where the target is now, so after a drag step the same
// local point means another place on the screen. sendEvent delivers at once, and the result can be
// checked on the next line.
void mouse(QWidget* target, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, QPointF(local), QPointF(target->mapToGlobal(local)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &ev);
}

}  // namespace

TEST(InGameHUDOverlay, WindowPropertiesAndInitialContent) {
    Hud h;
    QWidget* w = h.hud.widget();
    EXPECT_FALSE(w->isVisible());
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::X11BypassWindowManagerHint);
    EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    // 0.78 of 255 is 198.9; either neighbouring step, 198 (0.7765) or 199 (0.7804), lies within
    // the tolerance.
    EXPECT_NEAR(w->windowOpacity(), 0.78, 0.005);  // Qt keeps it in 1/255 steps

    EXPECT_EQ(h.text("brand"), QString::fromUtf8("⚡ CALVORA"));
    EXPECT_EQ(h.text("driver_name"), "@Nelogat");
    EXPECT_EQ(h.text("link"), "ETS2 SDK");
    EXPECT_EQ(h.text("mode_name"), "Singleplayer");
    EXPECT_EQ(h.text("points"), "-- / 15 PCT");
    EXPECT_EQ(h.text("speed"), "");
    EXPECT_EQ(h.text("route"), QString::fromUtf8("⚠️ Conectare necesară în Calvora Tracker"));
    EXPECT_EQ(h.text("remaining"), QString::fromUtf8("⏳ Inactiv"));
    EXPECT_EQ(h.color("brand"), "#ef4444");
    EXPECT_EQ(h.color("divider1"), "#1e293b");
}

TEST(InGameHUDOverlay, UpdateDataSetsTextsAndColours) {
    Hud h;
    HudData d;
    d.is_logged_in = true;
    d.username = "ion";
    d.code = "CV-VORA-ION";
    d.points = 7;
    // The bracketed server part is expected to be dropped from the mode label.
    d.mode = "TruckersMP [Sim 1]";
    d.sdk_connected = true;
    // Chosen to tell cutting from rounding: 93.7 must read 93, not 94, and is already high enough
    // for the warning text.
    d.speed = 93.7;
    d.has_job = true;
    d.cargo = "Oțel";
    d.origin = "Cluj";
    d.destination = "Sibiu";
    // The distance is rounded to one decimal instead, so 0.46 reads 0.5.
    d.remaining_km = 0.46;
    h.hud.update_data(d);
    EXPECT_EQ(h.text("driver_name"), "@ion");
    EXPECT_EQ(h.color("driver_name"), "#ffffff");
    EXPECT_EQ(h.text("points"), "7 / 15 PCT");
    EXPECT_EQ(h.color("points"), "#f59e0b");
    EXPECT_EQ(h.color("points_dot"), "#f59e0b");
    EXPECT_EQ(h.color("driver_dot"), "#10b981");
    EXPECT_EQ(h.text("mode_name"), "TruckersMP");
    EXPECT_EQ(h.text("mode_icon"), QString::fromUtf8("🌐"));
    EXPECT_EQ(h.hud.mode_pill_colors(), std::make_pair(std::string("#082f49"), std::string("#0284c7")));
    EXPECT_EQ(h.text("speed"), QString::fromUtf8("⚠️ 93 KM/H (MAX 95)"));
    EXPECT_EQ(h.text("cargo"), QString::fromUtf8("📦 Oțel"));
    EXPECT_EQ(h.text("route"), QString::fromUtf8("📍 Cluj ➔ 🏁 Sibiu"));
    EXPECT_EQ(h.text("remaining"), QString::fromUtf8("⏳ 0.5 km rămași"));
    EXPECT_EQ(h.color("divider2"), "#334155");

    // Slowing down clears the speed text; its colour is left as it was.
    d.speed = 4.0;
    h.hud.update_data(d);
    EXPECT_EQ(h.text("speed"), "");
    EXPECT_EQ(h.color("speed"), "#ef4444");
}

TEST(InGameHUDOverlay, FocusCheckShowsAtTheTopRightDefaultAndAsksWithItsOwnWindow) {
    Hud h;
    h.game_front = true;
    // Pins the first check to 200 ms of dispatcher time: still hidden at 199, shown one
    // millisecond later.
    h.ui.advance(199);
    EXPECT_FALSE(h.hud.widget()->isVisible());
    h.ui.advance(1);
    EXPECT_TRUE(h.hud.visible());
    EXPECT_TRUE(h.hud.widget()->isVisible());
    EXPECT_EQ(h.asked_with, h.hud.window_id());
    EXPECT_NE(h.asked_with, 0u);

    // The expected place is computed from the width the HUD asks for now, since that depends on
    // its texts and the fonts installed.
    const int screen_width = QGuiApplication::primaryScreen()->geometry().width();
    const HudPoint expected = top_right_pos(screen_width, h.hud.widget()->sizeHint().width());
    EXPECT_EQ(h.hud.get_top_right_pos(), expected);
    EXPECT_EQ(h.hud.pos_x(), expected.x);
    EXPECT_EQ(h.state.overlay_pos_x.get(), expected.x);
    EXPECT_EQ(h.state.overlay_pos_y.get(), 24);
    EXPECT_EQ(h.hud.widget()->pos(), QPoint(expected.x, expected.y));

    h.game_front = false;
    // 160 ms must be enough for a further check to notice that the game has gone.
    h.ui.advance(160);
    EXPECT_FALSE(h.hud.widget()->isVisible());
}

TEST(InGameHUDOverlay, DragFromAnyLabelMovesTheWindowAndSavesOnRelease) {
    Hud h(300, 200);
    h.hud.show();
    ASSERT_EQ(h.hud.widget()->pos(), QPoint(300, 200));
    QLabel* route = h.hud.label("route");
    // The window moves by the pointer's distance from the press point: (70, 45) less (10, 5) is
    // (60, 40), which takes (300, 200) to (360, 240).
    mouse(route, QEvent::MouseButtonPress, {10, 5}, Qt::LeftButton, Qt::LeftButton);
    mouse(route, QEvent::MouseMove, {70, 45}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(h.hud.widget()->pos(), QPoint(360, 240));
    EXPECT_EQ(h.saves, 0);
    // Unclamped this would give x = 360 - 1000 - 10 = -650 and y = 240 - 1000 - 5 = -765, so both
    // coordinates stop at 0.
    mouse(route, QEvent::MouseMove, {-1000, -1000}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(h.hud.widget()->pos(), QPoint(0, 0));  // never off the left or top edge
    // Only the release saves; the two moves before it left the count at 0.
    mouse(route, QEvent::MouseButtonRelease, {-1000, -1000}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(h.saves, 1);
    EXPECT_EQ(h.hud.pos_x(), 0);
    EXPECT_EQ(h.hud.pos_y(), 0);
    EXPECT_EQ(h.state.overlay_pos_x.get(), 0);  // what the settings save stores
    EXPECT_EQ(h.state.overlay_pos_y.get(), 0);

    // A move without the button held does nothing; the window itself is a handle too.
    mouse(h.hud.widget(), QEvent::MouseMove, {50, 50}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(h.hud.widget()->pos(), QPoint(0, 0));
    // From (0, 0) the pointer travels (400, 100), and the second release brings the count to 2.
    mouse(h.hud.widget(), QEvent::MouseButtonPress, {2, 2}, Qt::LeftButton, Qt::LeftButton);
    mouse(h.hud.widget(), QEvent::MouseMove, {402, 102}, Qt::NoButton, Qt::LeftButton);
    mouse(h.hud.widget(), QEvent::MouseButtonRelease, {402, 102}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(h.hud.widget()->pos(), QPoint(400, 100));
    EXPECT_EQ(h.saves, 2);
}
