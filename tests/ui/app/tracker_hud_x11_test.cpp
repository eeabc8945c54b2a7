// The real calvora_tracker on a private X display (Xvfb + openbox + xcompmgr) with a window
// titled like the game: the tracker's HUD shows while that window has the focus, hides when
// another window has it, and never takes the focus itself. The same on a Wayland session
// (weston with XWayland), where the tracker has to choose X to do so.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "plain_window.h"
#include "screen_look.h"
#include "test_env.h"
#include "tracker_copy.h"
#include "wayland_session.h"
#include "x_display.h"

namespace {

using namespace std::chrono_literals;
using calvora::platform::WindowId;
using calvora::test::ChildProcess;
using calvora::test::WaylandSession;
using calvora::test::XDisplay;

using calvora::test::GAME_COLOR;
using calvora::test::PlainWindow;

std::optional<std::string> text_property(Display* d, Window w, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 256, False, utf8, &type, &format, &count, &after,
                           &data) != Success || !data)
        return std::nullopt;
    std::string out(reinterpret_cast<char*>(data), count);
    XFree(data);
    return out;
}

// The tracker's HUD window wherever it sits in the tree (the window manager does not manage it,
// so it is not in the client list), or 0 while the toolkit has not created it.
Window find_hud(Display* d) {
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        if (text_property(d, children[i], "_NET_WM_NAME") == std::string("Calvora HUD")) found = children[i];
    if (children) XFree(children);
    return found;
}

bool viewable(Display* d, Window w) {
    XWindowAttributes a{};
    return w != 0 && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

using calvora::test::pixel_at;
using Rect = calvora::test::ScreenRect;

Rect screen_rect(Display* d, Window w) { return calvora::test::screen_rect(d, w); }

class TrackerHudOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        d = XOpenDisplay(x.name().c_str());
        ASSERT_NE(d, nullptr);
        // HUD switched on, nobody stored (no sign-in), the backend a closed local port. The
        // start-up raise of the main window (200 ms, then a topmost spell) must be over before
        // the test hands the focus around.
        ASSERT_TRUE(calvora::test::start_tracker_copy(
            tracker, "tracker-hud",
            "{\"api_url\": \"http://127.0.0.1:9\", \"username\": \"\", \"password\": \"\", "
            "\"overlay_enabled\": true}"));
        std::this_thread::sleep_for(1500ms);
    }
    void TearDown() override {
        tracker.terminate(3000ms);
        if (d) XCloseDisplay(d);
    }

    void activate(const PlainWindow& w) {
        ASSERT_EQ(x.run("xdotool windowactivate --sync " + std::to_string(w.id())), 0);
        ASSERT_TRUE(calvora::test::wait_until([&] { return calvora::platform::foreground_window() == w.id(); }, 5s));
    }
    bool hud_shown() { return viewable(d, find_hud(d)); }

    XDisplay& x = XDisplay::shared();
    Display* d = nullptr;
    ChildProcess tracker;
};

TEST_F(TrackerHudOnDisplay, ShowsOverTheFocusedGameHidesForOtherWindowsAndNeverTakesTheFocus) {
    PlainWindow game(d, "Euro Truck Simulator 2", 0, 0, 1280, 1024);
    PlainWindow notes(d, "Notițe", 200, 300, 500, 400);

    activate(notes);
    std::this_thread::sleep_for(600ms);  // several focus checks (every 160 ms)
    EXPECT_FALSE(hud_shown()) << "HUD over a window that is not the game";

    for (int round = 0; round < 2; ++round) {
        activate(game);
        ASSERT_TRUE(calvora::test::wait_until([&] { return hud_shown(); }, 5s)) << "round " << round;
        // Shown over the game, and the game keeps the focus for a while after.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(calvora::platform::foreground_window(), game.id()) << "round " << round;
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(d, &focus, &revert);
            EXPECT_NE(focus, find_hud(d)) << "the HUD holds the keyboard focus";
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(hud_shown());

        activate(notes);
        EXPECT_TRUE(calvora::test::wait_until([&] { return !hud_shown(); }, 5s)) << "round " << round;
    }

    // The tracker's own window names both games in its title; it is still not the game.
    activate(game);
    ASSERT_TRUE(calvora::test::wait_until([&] { return hud_shown(); }, 5s));
    WindowId own_id = 0;
    for (const auto& w : calvora::platform::list_top_level_windows())
        if (w.title.rfind("Calvora Tracker v", 0) == 0) own_id = w.id;
    ASSERT_NE(own_id, 0u);
    ASSERT_EQ(x.run("xdotool windowactivate --sync " + std::to_string(own_id)), 0);
    ASSERT_TRUE(calvora::test::wait_until([&] { return calvora::platform::foreground_window() == own_id; }, 5s));
    EXPECT_TRUE(calvora::test::wait_until([&] { return !hud_shown(); }, 5s)) << "HUD over the tracker's own window";
    EXPECT_TRUE(tracker.running());
}

// Without a compositing manager nothing blends the HUD's see-through background: the window is
// cut to its cards instead, so around and between them the game shows, not a black box.
TEST(TrackerHudWithoutCompositor, OnlyTheCardsCoverTheGame) {
    XDisplay::Options plain;
    plain.compositor = false;
    XDisplay x(plain);
    ASSERT_TRUE(x.ok()) << x.error();
    Display* d = XOpenDisplay(x.name().c_str());
    ASSERT_NE(d, nullptr);
    const auto close_display = std::shared_ptr<void>(nullptr, [d](void*) { XCloseDisplay(d); });
    ChildProcess tracker;
    ASSERT_TRUE(calvora::test::start_tracker_copy(
        tracker, "tracker-plain",
        "{\"api_url\": \"http://127.0.0.1:9\", \"username\": \"\", \"password\": \"\", \"overlay_enabled\": true}"));
    std::this_thread::sleep_for(1500ms);

    PlainWindow game(d, "Euro Truck Simulator 2", 0, 0, 1280, 1024);
    ASSERT_TRUE(calvora::test::wait_until([&] { return viewable(d, game.id()); }, 5s));
    ASSERT_EQ(x.run("xdotool windowactivate --sync " + std::to_string(game.id())), 0);
    ASSERT_TRUE(calvora::test::wait_until([&] { return viewable(d, find_hud(d)); }, 5s)) << "no HUD over the game";
    std::this_thread::sleep_for(700ms);  // painted
    const Rect hud = screen_rect(d, find_hud(d));
    ASSERT_GT(hud.h, 20);
    const auto shot = calvora::test::make_temp_dir("plain-shot") / "hud-without-compositor.png";
    ASSERT_EQ(x.run("import -window root '" + shot.string() + "'"), 0);

    // The window's corners lie outside the rounded cards.
    for (const auto& [cx, cy] : {std::pair{hud.x, hud.y}, {hud.x + hud.w - 1, hud.y}, {hud.x, hud.y + hud.h - 1},
                                 {hud.x + hud.w - 1, hud.y + hud.h - 1}}) {
        EXPECT_EQ(pixel_at(shot, cx, cy), static_cast<long>(GAME_COLOR)) << cx << "," << cy << " in " << shot;
    }
    // Down the middle: card, the gap between the two cards (the game), card.
    const int mid = hud.x + hud.w / 2;
    std::vector<bool> game_rows;
    for (int y = hud.y; y < hud.y + hud.h; ++y) game_rows.push_back(pixel_at(shot, mid, y) == static_cast<long>(GAME_COLOR));
    const auto first_card = std::find(game_rows.begin(), game_rows.end(), false);
    const auto gap = std::find(first_card, game_rows.end(), true);
    const auto second_card = std::find(gap, game_rows.end(), false);
    EXPECT_TRUE(first_card != game_rows.end()) << "no card drawn in " << shot;
    EXPECT_TRUE(gap != game_rows.end()) << "no game between the cards in " << shot;
    EXPECT_TRUE(second_card != game_rows.end()) << "no second card in " << shot;
    EXPECT_EQ(calvora::platform::foreground_window(), game.id());
}

// At display scales 1, 1.25 and 2, on screens of 1920 x 1080 toolkit pixels each, the HUD's
// default place keeps the rule's distances in the toolkit's pixels (as the HUD itself grows), a
// drag moves it by what the pointer moved, and the settings keep the place in physical pixels:
// after a restart it shows where it was left.
TEST(TrackerHudAtDisplayScales, PlacedDraggedAndStoredInPhysicalPixels) {
    struct Case {
        const char* scale;
        double factor;
        int screen_w, screen_h;
    };
    const Case cases[] = {{"1", 1.0, 1920, 1080}, {"1.25", 1.25, 2400, 1350}, {"2", 2.0, 3840, 2160}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("scale ") + c.scale);
        XDisplay x(XDisplay::Options{.width = c.screen_w, .height = c.screen_h});
        ASSERT_TRUE(x.ok()) << x.error();
        Display* d = XOpenDisplay(x.name().c_str());
        ASSERT_NE(d, nullptr);
        const auto close_display = std::shared_ptr<void>(nullptr, [d](void*) { XCloseDisplay(d); });
        ChildProcess::Options copy = calvora::test::tracker_copy(
            "tracker-scale",
            "{\"api_url\": \"http://127.0.0.1:9\", \"username\": \"\", \"password\": \"\", \"overlay_enabled\": true}");
        copy.env["QT_SCALE_FACTOR"] = c.scale;
        PlainWindow game(d, "Euro Truck Simulator 2", 0, 0, c.screen_w, c.screen_h);
        ChildProcess tracker;
        // Starts the tracker with the game in front and returns where its HUD shows.
        const auto hud_over_game = [&]() -> Rect {
            EXPECT_TRUE(calvora::test::start_tracker_copy(tracker, copy));
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(x.run("xdotool windowactivate --sync " + std::to_string(game.id())), 0);
            EXPECT_TRUE(calvora::test::wait_until([&] { return viewable(d, find_hud(d)); }, 5s)) << "no HUD";
            std::this_thread::sleep_for(300ms);
            return screen_rect(d, find_hud(d));
        };

        const Rect hud = hud_over_game();
        const auto physical = [&](double logical) { return static_cast<int>(std::lround(logical * c.factor)); };
        const int hud_w = static_cast<int>(std::lround(hud.w / c.factor));
        const int x0 = physical(std::max(24, 1920 - std::max(480, hud_w) - 140)), y0 = physical(24);
        EXPECT_EQ(hud.x, x0);
        EXPECT_EQ(hud.y, y0);

        const std::string press = std::to_string(hud.x + 40) + " " + std::to_string(hud.y + 12);
        ASSERT_EQ(x.run("xdotool mousemove " + press + " mousedown 1 && sleep 0.1 && "
                        "xdotool mousemove_relative -- 50 25 && sleep 0.1 && "
                        "xdotool mousemove_relative -- 50 25 && sleep 0.1 && xdotool mouseup 1"), 0);
        const auto stored = [&](const char* key) {
            std::smatch m;
            const std::string text = calvora::test::read_text(copy.cwd / "tracker_config.json");
            return std::regex_search(text, m, std::regex(std::string("\"") + key + "\": (-?\\d+)")) ? std::stoi(m[1]) : -1;
        };
        EXPECT_TRUE(calvora::test::wait_until(
            [&] { return stored("overlay_pos_x") == x0 + 100 && stored("overlay_pos_y") == y0 + 50; }, 5s))
            << stored("overlay_pos_x") << "," << stored("overlay_pos_y");
        const Rect dragged = screen_rect(d, find_hud(d));
        EXPECT_EQ(dragged.x, x0 + 100);
        EXPECT_EQ(dragged.y, y0 + 50);

        tracker.terminate(3000ms);
        ASSERT_TRUE(calvora::test::wait_until([&] { return !viewable(d, find_hud(d)); }, 5s));
        const Rect again = hud_over_game();
        EXPECT_EQ(again.x, x0 + 100);
        EXPECT_EQ(again.y, y0 + 50);
        tracker.terminate(3000ms);
    }
}

// On a Wayland session the tracker goes through XWayland: its HUD is an X window that shows
// over the game (itself an X client, native or under Proton) while the game has the focus, and
// hides when another window takes it.
TEST(TrackerHudOnWayland, ShowsOverTheGameThroughXWaylandAndHidesForOtherWindows) {
    WaylandSession wl;
    ASSERT_TRUE(wl.ok()) << wl.error();
    Display* d = XOpenDisplay(wl.x_display().c_str());
    ASSERT_NE(d, nullptr);
    const auto close_display = std::shared_ptr<void>(nullptr, [d](void*) { XCloseDisplay(d); });

    ChildProcess::Options o = calvora::test::tracker_copy(
        "tracker-wayland",
        "{\"api_url\": \"http://127.0.0.1:9\", \"username\": \"\", \"password\": \"\", \"overlay_enabled\": true}");
    o.env.erase("QT_QPA_PLATFORM");  // the program's own choice, as started from a Wayland desktop
    o.err = o.cwd / "stderr.txt";
    ChildProcess tracker(o);
    ASSERT_TRUE(tracker.running()) << tracker.error();
    ASSERT_TRUE(calvora::test::wait_until(
        [&] { return wl.run("xdotool search --onlyvisible --name 'Calvora Tracker' >/dev/null") == 0; }, 20s))
        << "the tracker's window is not on XWayland\n" << calvora::test::read_text(o.err);
    std::this_thread::sleep_for(1500ms);  // the start-up raise of the main window is over

    // A game window mapped on the session takes the focus: the HUD shows over it.
    PlainWindow game(d, "Euro Truck Simulator 2", 0, 40, 1280, 984);
    ASSERT_TRUE(calvora::test::wait_until([&] { return calvora::platform::foreground_window() == game.id(); }, 5s));
    ASSERT_TRUE(calvora::test::wait_until([&] { return viewable(d, find_hud(d)); }, 5s)) << "no HUD over the game";
    std::this_thread::sleep_for(500ms);  // weston composes the next frame
    EXPECT_EQ(calvora::platform::foreground_window(), game.id()) << "the HUD took the focus";
    const Rect hud = screen_rect(d, find_hud(d));
    EXPECT_GT(hud.w, 400);
    const auto shot = calvora::test::make_temp_dir("wayland-shot") / "over-game.png";
    ASSERT_TRUE(wl.screenshot(shot));
    // In the middle of the status card the HUD is drawn on top of the game.
    const long card = pixel_at(shot, hud.x + hud.w / 2, hud.y + 8);
    EXPECT_NE(card, -1);
    EXPECT_NE(card, static_cast<long>(GAME_COLOR)) << "the game covers the HUD in " << shot;

    // Another program's window takes the focus: the HUD hides.
    PlainWindow notes(d, "Notițe", 900, 700, 300, 200);
    ASSERT_TRUE(calvora::test::wait_until([&] { return calvora::platform::foreground_window() == notes.id(); }, 5s));
    EXPECT_TRUE(calvora::test::wait_until([&] { return !viewable(d, find_hud(d)); }, 5s)) << "HUD over another window";

    // The driver clicks the game again (its bottom-left corner is clear of the other windows).
    ASSERT_TRUE(wl.click(20, 1010));
    ASSERT_TRUE(calvora::test::wait_until([&] { return calvora::platform::foreground_window() == game.id(); }, 5s));
    EXPECT_TRUE(calvora::test::wait_until([&] { return viewable(d, find_hud(d)); }, 5s)) << "no HUD after the click";
    EXPECT_TRUE(tracker.running());
}

}  // namespace
