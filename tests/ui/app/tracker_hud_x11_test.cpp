// The real calvora_tracker on a private X display (Xvfb + openbox + xcompmgr) with a window
// titled like the game: the tracker's HUD shows while that window has the focus, hides when
// another window has it, and never takes the focus itself.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "test_env.h"
#include "tracker_copy.h"
#include "x_display.h"

namespace {

using namespace std::chrono_literals;
using calvora::platform::WindowId;
using calvora::test::ChildProcess;
using calvora::test::XDisplay;

// Plain X windows of this test: a stand-in for the game's window and for any other program.
class PlainWindow {
public:
    PlainWindow(Display* d, const std::string& title, int x, int y, int w, int h) : m_d(d) {
        m_id = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 0, 0x1b2433);
        XStoreName(d, m_id, title.c_str());
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        XChangeProperty(d, m_id, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XMapWindow(d, m_id);
        XFlush(d);
    }
    ~PlainWindow() {
        XDestroyWindow(m_d, m_id);
        XFlush(m_d);
    }
    WindowId id() const { return m_id; }

private:
    Display* m_d;
    Window m_id;
};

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
    EXPECT_TRUE(tracker.running());
}

}  // namespace
