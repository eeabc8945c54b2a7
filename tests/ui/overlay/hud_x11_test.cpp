// The HUD on a real X display with a window manager and a compositor: it follows the game
// window in front, never takes the focus, previews for four seconds, drags with the pointer,
// and shows see-through around its cards at opacity 0.78 (checked on a screenshot).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "calvora/platform/desktop_windows.h"
#include "game/game_detection.h"
#include "overlay/qt/in_game_hud_overlay.h"
#include "overlay_fixture.h"
#include "qt_dispatcher.h"
#include "x_display.h"

using namespace calvora::tracker::overlay;
using calvora::platform::WindowId;
using calvora::platform::foreground_window;

namespace {

// Puts two ordinary windows on the private display, one titled as the game and one as a desktop
// program, and lets the HUD's focus check run on real timers while xdotool switches between them,
// clicks and drags. A test first calls activate() to settle which window is in front, then waits
// with wait_for(), which keeps Qt's event loop turning so that timers, moves and painting happen.
// The colour here fills both windows, giving the screenshot test a known backdrop to compare
// blended pixels with.
constexpr const char* BACKGROUND = "#1b2433";

// Polls the condition while handling Qt events, because the HUD's timers and window events are
// served by this same thread; a plain sleep would hold them up. The condition gets one last try
// after the timeout. elapsed is written only when it is met inside the loop, so it is left
// untouched on a failure.
bool wait_for(const std::function<bool()>& cond, int timeout_ms, qint64* elapsed = nullptr) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (cond()) {
            if (elapsed) *elapsed = t.elapsed();
            return true;
        }
        QTest::qSleep(5);
    }
    return cond();
}

// show() only asks for the window to appear, so the caller, who owns the widget, still has to wait
// for it.
std::unique_ptr<QWidget> top_window(const char* title, QRect geometry) {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QString::fromUtf8(title));
    w->setStyleSheet(QStringLiteral("background-color: %1;").arg(BACKGROUND));
    w->setAutoFillBackground(true);
    w->setGeometry(geometry);
    w->show();
    return w;
}

struct XHud : ::testing::Test {
    calvora::test::XDisplay& x = calvora::test::XDisplay::shared();
    calvora::test::QtTestDispatcher qt_ui;
    calvora::test::OverlayContext c;
    // Shares the fixture's state, clock and threads but replaces its dispatcher with the Qt one,
    // so delays pass in real time.
    calvora::tracker::AppContext ctx{c.state, c.clock, qt_ui, c.threads, c.prompt, c.ctx.folders};
    std::unique_ptr<QWidget> game, desktop;
    int saves = 0;
    // Declared last so that it is destroyed first, while the context and dispatcher it was given
    // still exist.
    std::unique_ptr<InGameHUDOverlay> hud;

    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        game = top_window("Euro Truck Simulator 2", QRect(0, 0, 1280, 1024));
        desktop = top_window("Notițe", QRect(200, 300, 500, 400));
        ASSERT_TRUE(wait_for([&] { return game->isVisible() && desktop->isVisible(); }, 3000));
        // The game is another program: its window must not carry this process's id, which
        // marks the tracker's own windows (never the game).
        ASSERT_EQ(x.run("xprop -id " + std::to_string(id(game.get())) + " -remove _NET_WM_PID"), 0);
        // Built once both windows are up, and without a position, so it takes the default corner.
        hud = std::make_unique<InGameHUDOverlay>(
            ctx,
            InGameHudHooks{[](WindowId own) { return calvora::tracker::game::is_ets2_foreground(own); },
                           [this] { ++saves; }},
            std::nullopt);
    }

    WindowId id(QWidget* w) const { return static_cast<WindowId>(w->winId()); }
    void activate(QWidget* w) {
        ASSERT_EQ(x.run("xdotool windowactivate --sync " + std::to_string(id(w))), 0);
        // xdotool waits for the activation itself; this second wait makes sure that the platform
        // query used by the tests reports it too.
        ASSERT_TRUE(wait_for([&] { return foreground_window() == id(w); }, 3000));
    }
};

}  // namespace

TEST_F(XHud, FollowsTheGameInFrontAndNeverTakesTheFocus) {
    activate(desktop.get());
    // Leaves time for the focus check to run, so a HUD that showed over the desktop would be
    // caught.
    QTest::qWait(400);
    EXPECT_FALSE(hud->visible());

    activate(game.get());
    qint64 took = 0;
    // The time counts from after activate() returned, when the game was already reported in front.
    ASSERT_TRUE(wait_for([&] { return hud->widget()->isVisible(); }, 2000, &took));
    EXPECT_LT(took, 600) << "shown " << took << " ms after the game came to the front";
    EXPECT_EQ(foreground_window(), id(game.get()));
    const QPoint corner = hud->widget()->pos();
    // The width counts as at least 480, and 140 pixels stay free at the right: a HUD of 480 or
    // less starts at x = 1280 - 480 - 140 = 660.
    EXPECT_EQ(corner, QPoint(1280 - std::max(480, hud->widget()->sizeHint().width()) - 140, 24));

    // Clicking the HUD leaves the game in front and the HUD shown.
    const QPoint inside = corner + QPoint(40, 12);
    // A real click goes through the server, so a window that accepted focus could take it here; a
    // synthetic Qt event would not show that.
    ASSERT_EQ(x.run("xdotool mousemove " + std::to_string(inside.x()) + " " + std::to_string(inside.y()) + " click 1"), 0);
    QTest::qWait(400);
    EXPECT_EQ(foreground_window(), id(game.get()));
    EXPECT_FALSE(hud->widget()->isActiveWindow());
    EXPECT_TRUE(hud->visible());

    activate(desktop.get());
    ASSERT_TRUE(wait_for([&] { return !hud->widget()->isVisible(); }, 2000, &took));
    EXPECT_LT(took, 600);
}

TEST_F(XHud, ToggleOnTheDesktopPreviewsForFourSecondsAndToggleOffEndsIt) {
    activate(desktop.get());
    // Switched off first, so that the toggle turns it on; toggle() returns the new state.
    hud->set_enabled(false);
    EXPECT_TRUE(hud->toggle());
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(hud->widget()->isVisible());
    EXPECT_EQ(foreground_window(), id(desktop.get()));
    QTest::qWait(3500);
    EXPECT_TRUE(hud->widget()->isVisible());
    ASSERT_TRUE(wait_for([&] { return !hud->widget()->isVisible(); }, 3000));
    // The timer starts just after toggle() returns, so slightly less than 4000 ms may be measured;
    // 50 ms are allowed for that.
    EXPECT_GE(t.elapsed(), 3950);
    EXPECT_LT(t.elapsed(), 5000);

    EXPECT_FALSE(hud->toggle());  // switched off, then on again: a new preview
    EXPECT_FALSE(hud->widget()->isVisible());
    EXPECT_TRUE(hud->toggle());
    EXPECT_TRUE(hud->widget()->isVisible());
    QTest::qWait(1000);
    EXPECT_FALSE(hud->toggle());  // F9 again within the four seconds: hidden at once, and stays so
    EXPECT_FALSE(hud->widget()->isVisible());
    // Runs past the moment when the interrupted preview would have ended, so anything that showed
    // the HUD again by then is caught.
    QTest::qWait(4000);
    EXPECT_FALSE(hud->widget()->isVisible());
}

TEST_F(XHud, DragWithThePointerMovesAndSavesThePosition) {
    activate(game.get());
    ASSERT_TRUE(wait_for([&] { return hud->visible(); }, 2000));
    hud->hide();
    // A stored position of this session: shown there by the focus check.
    hud->set_enabled(true);
    std::unique_ptr<InGameHUDOverlay> placed = std::make_unique<InGameHUDOverlay>(
        ctx,
        InGameHudHooks{[](WindowId own) { return calvora::tracker::game::is_ets2_foreground(own); },
                       [this] { ++saves; }},
        600, 300);
    // Leaves one HUD on the screen, so the pointer and the shared save count concern the placed
    // one alone.
    hud.reset();
    ASSERT_TRUE(wait_for([&] { return placed->widget()->isVisible(); }, 2000));
    ASSERT_EQ(placed->widget()->pos(), QPoint(600, 300));

    // The press lands 10 pixels inside the window on both axes. That offset is kept during the
    // drag, so the last pointer position (710, 360) puts the corner at (700, 350).
    ASSERT_EQ(x.run("xdotool mousemove 610 310 mousedown 1"), 0);
    // The pauses let Qt handle each step before the next, so the drag arrives as a press, separate
    // moves and a release.
    QTest::qWait(100);
    ASSERT_EQ(x.run("xdotool mousemove 660 330"), 0);
    QTest::qWait(100);
    ASSERT_EQ(x.run("xdotool mousemove 710 360"), 0);
    QTest::qWait(100);
    ASSERT_EQ(x.run("xdotool mouseup 1"), 0);
    // xdotool can return before Qt has handled the release, so the save is waited for.
    ASSERT_TRUE(wait_for([&] { return saves == 1; }, 2000));
    EXPECT_EQ(placed->widget()->pos(), QPoint(700, 350));
    EXPECT_EQ(placed->pos_x(), 700);
    EXPECT_EQ(placed->pos_y(), 350);
    EXPECT_EQ(foreground_window(), id(game.get()));
}

TEST_F(XHud, SeeThroughAroundTheCardsAndOpacityOnAScreenshot) {
    HudData d;
    d.is_logged_in = true;
    d.username = "drumet_nou";
    d.code = "CV-VORA-DRUMET_N";
    d.points = 7;
    d.mode = "TruckersMP [Simulation 1]";
    d.sdk_connected = true;
    d.speed = 87.6;
    d.has_job = true;
    d.cargo = "Oțel laminat";
    d.origin = "Cluj-Napoca";
    d.destination = "Sibiu";
    d.remaining_km = 312.4;
    hud->update_data(d);
    activate(game.get());
    ASSERT_TRUE(wait_for([&] { return hud->widget()->isVisible(); }, 2000));
    QTest::qWait(700);  // let the compositor paint

    const auto shot = calvora::test::test_root() / "screen.png";
    // Captures the root window, because the blending with the game behind is done by the
    // compositor; grabbing the widget from Qt would not include it.
    ASSERT_EQ(x.run("import -window root '" + shot.string() + "'"), 0);
    QImage screen(QString::fromStdString(shot.string()));
    ASSERT_FALSE(screen.isNull());

    const QRect window = hud->widget()->frameGeometry();
    auto* status = hud->widget()->findChild<QFrame*>("statusCard");
    ASSERT_NE(status, nullptr);
    // The card's geometry is relative to its parent, so the window's corner is added to get screen
    // pixels.
    const QRect card = status->geometry().translated(window.topLeft());
    const QColor bg(BACKGROUND);
    // Four levels per channel leave room for rounding, as the opacity is kept in steps of 1/255.
    const auto near = [](QColor got, int r, int g, int b) {
        return std::abs(got.red() - r) <= 4 && std::abs(got.green() - g) <= 4 && std::abs(got.blue() - b) <= 4;
    };
    // Between the two cards the window is fully see-through: the game shows unchanged.
    const QColor gap = screen.pixelColor(card.left() + 40, card.bottom() + 2);
    EXPECT_TRUE(near(gap, bg.red(), bg.green(), bg.blue())) << gap.name().toStdString();
    // Inside a card: "#080e18" at 0.78 over the game.
    const QColor fill = screen.pixelColor(card.left() + 5, card.center().y());
    // Ordinary blending, rounded to the nearest level. For red, 8 over 27 gives 6.24 + 5.94 + 0.5
    // = 12.68, cut to 12; the whole colour comes to (12, 19, 30).
    const auto blend = [](int fg, int back) { return static_cast<int>(0.78 * fg + 0.22 * back + 0.5); };
    EXPECT_TRUE(near(fill, blend(0x08, bg.red()), blend(0x0e, bg.green()), blend(0x18, bg.blue())))
        << fill.name().toStdString();

    // Kept for looking at: the HUD with a margin of the game around it.
    const QImage crop = screen.copy(window.adjusted(-40, -20, 40, 20));
    // The variable names another place for the picture; without it the file goes to the test
    // folder. A path that cannot be written fails the test, since save() then returns false.
    const char* keep = std::getenv("CALVORA_HUD_SCREENSHOT");
    EXPECT_TRUE(crop.save(keep ? QString::fromUtf8(keep)
                               : QString::fromStdString((calvora::test::test_root() / "hud.png").string())));
}
