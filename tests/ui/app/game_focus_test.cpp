// While the driver is in the game, the tracker's dialogs and the phone come up without taking
// the keyboard from it: the game's window stays the active one, and the phone shows on top of
// it, also of a fullscreen game. With the tracker's window in front they are activated. One
// table of rows on Xvfb with openbox: a plain window of the test's own stands for the game, a
// stand-in named calvora_tracker shows the tracker's real dialogs (QtPrompt), and the real
// cabphone is toggled through its flag, as the tracker's Insert and Ctrl+Shift+P do.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "plain_window.h"
#include "screen_look.h"
#include "test_env.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calvora::platform::WindowId;
using calvora::test::ChildProcess;
using calvora::test::wait_until;
using calvora::test::write_text;

using calvora::test::GAME_COLOR;
using calvora::test::PlainWindow;
constexpr int SCREEN_W = 1280, SCREEN_H = 1024;

// What a row needs of a desktop session: commands against its X display, a click as the
// driver's, a screenshot of what the driver sees.
struct Desktop {
    std::string display;
    std::function<int(const std::string&)> run;
    std::function<bool(int, int)> click;
    std::function<bool(const fs::path&)> screenshot;
};

// A visible window with this exact title (xdotool), or 0.
WindowId find_window(const Desktop& desk, const std::string& title) {
    const fs::path out = calvora::test::make_temp_dir("search") / "id";
    if (desk.run("xdotool search --onlyvisible --name '^" + title + "$' > " + out.string() + " 2>/dev/null") != 0) return 0;
    return std::strtoul(calvora::test::read_text(out).c_str(), nullptr, 10);
}

bool urgent(Display* d, WindowId w) {
    XWMHints* hints = XGetWMHints(d, w);
    const bool set = hints && (hints->flags & XUrgencyHint);
    if (hints) XFree(hints);
    return set;
}

using calvora::test::pixel_at;
using Rect = calvora::test::ScreenRect;

Rect screen_rect(Display* d, Window w) { return calvora::test::screen_rect(d, w); }

enum class Front { game, fullscreen_game, tracker };
enum class Shown { delivery_dialog, rejection_dialog, phone };

struct Row {
    Front front;
    Shown shown;
    const char* name;
};

constexpr Row ROWS[] = {
    {Front::game, Shown::delivery_dialog, "delivery verdict over the game"},
    {Front::game, Shown::rejection_dialog, "rejection notice over the game"},
    {Front::game, Shown::phone, "phone over the game"},
    {Front::fullscreen_game, Shown::delivery_dialog, "delivery verdict over the fullscreen game"},
    {Front::fullscreen_game, Shown::rejection_dialog, "rejection notice over the fullscreen game"},
    {Front::fullscreen_game, Shown::phone, "phone over the fullscreen game"},
    {Front::tracker, Shown::delivery_dialog, "delivery verdict over the tracker"},
    {Front::tracker, Shown::rejection_dialog, "rejection notice over the tracker"},
    {Front::tracker, Shown::phone, "phone over the tracker"},
};

const char* const TRACKER_TITLE = "Calvora Tracker - stand-in";
const char* const PHONE_TITLE = "Calvora Phone";

// The tracker stand-in and the phone, started once per desktop; each row shows one of them.
class Programs {
public:
    explicit Programs(const Desktop& desk) : m_desk(desk) {
        m_tracker_dir = calvora::test::make_temp_dir("tracker-standin");
        fs::copy_file(calvora::test::build_bin_dir().parent_path() / "tests-bin" / "prompt_probe",
                      m_tracker_dir / "calvora_tracker");
        m_tracker.start({{(m_tracker_dir / "calvora_tracker").string(), m_tracker_dir.string()},
                         {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", desk.display}}, m_tracker_dir, {},
                         m_tracker_dir / "err.txt"});
        const fs::path phone_dir = calvora::test::make_temp_dir("phone");
        const fs::path bin = calvora::test::build_bin_dir();
        for (const char* f : {"cabphone", "libcalvora_assistant.so"}) fs::copy_file(bin / f, phone_dir / f);
        fs::copy(bin / "phone", phone_dir / "phone", fs::copy_options::recursive);
        m_phone.start({{(phone_dir / "cabphone").string()},
                       {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", desk.display}, {"QTWEBENGINE_DISABLE_SANDBOX", "1"}},
                       phone_dir, {}, phone_dir / "err.txt"});
    }

    ::testing::AssertionResult ready() {
        if (!wait_until([&] { return find_window(m_desk, TRACKER_TITLE) != 0; }, 30s))
            return ::testing::AssertionFailure() << "no tracker stand-in: "
                                                 << calvora::test::read_text(m_tracker_dir / "err.txt");
        tracker_window = find_window(m_desk, TRACKER_TITLE);
        // The phone shows once started; the rows start with it hidden, as before the driver's key.
        if (!wait_until([&] { return find_window(m_desk, PHONE_TITLE) != 0; }, 60s))
            return ::testing::AssertionFailure() << "no phone window";
        std::this_thread::sleep_for(1s);
        if (!toggle_phone(false)) return ::testing::AssertionFailure() << "the phone did not hide";
        return ::testing::AssertionSuccess();
    }

    // The tracker's toggle flag, as its keys write it; true once the phone is as asked.
    bool toggle_phone(bool shown) {
        std::this_thread::sleep_for(300ms);  // toggles closer together than 0.15 s count once
        write_text(calvora::test::runtime_dir() / "calvora" / "cv_phone_toggle.flag", "toggle");
        return wait_until([&] { return (find_window(m_desk, PHONE_TITLE) != 0) == shown; }, 10s);
    }

    void show_dialog(const std::string& kind) { write_text(m_tracker_dir / "dialog", kind); }
    void answer_dialog() { write_text(m_tracker_dir / "close", "close"); }

    WindowId tracker_window = 0;

private:
    const Desktop& m_desk;
    fs::path m_tracker_dir;
    ChildProcess m_tracker, m_phone;
};

// Brings a window to the front as the driver would, through the window manager's activation.
bool bring_front(const Desktop& desk, WindowId w) {
    if (desk.run("xdotool windowactivate --sync " + std::to_string(w)) != 0) return false;
    return wait_until([&] { return calvora::platform::foreground_window() == w; }, 5s);
}

void run_rows(const Desktop& desk) {
    Display* d = XOpenDisplay(desk.display.c_str());
    ASSERT_NE(d, nullptr);
    const auto close_display = std::shared_ptr<void>(nullptr, [d](void*) { XCloseDisplay(d); });
    Programs programs(desk);
    ASSERT_TRUE(programs.ready());

    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.name);
        const bool over_game = row.front != Front::tracker;
        // The stand-in game: windowed, or fullscreen as most drivers play.
        PlainWindow game(d, "Euro Truck Simulator 2", 0, 40, 900, 700, row.front == Front::fullscreen_game);
        ASSERT_TRUE(wait_until([&] { return find_window(desk, "Euro Truck Simulator 2") == game.id(); }, 5s));
        ASSERT_TRUE(bring_front(desk, over_game ? game.id() : programs.tracker_window));
        std::this_thread::sleep_for(300ms);

        const std::string title = row.shown == Shown::phone              ? PHONE_TITLE
                                  : row.shown == Shown::delivery_dialog ? "Cursă Finalizată cu Succes!"
                                                                        : "Cursă Respinsă!";
        if (row.shown == Shown::phone) {
            ASSERT_TRUE(programs.toggle_phone(true));
        } else {
            programs.show_dialog(row.shown == Shown::delivery_dialog ? "delivery" : "rejection");
        }
        WindowId shown = 0;
        ASSERT_TRUE(wait_until([&] { return (shown = find_window(desk, title)) != 0; }, 15s)) << "nothing shown";
        std::this_thread::sleep_for(1500ms);  // a window manager's focus change, the page painted

        const WindowId active = calvora::platform::foreground_window();
        if (over_game) {
            EXPECT_EQ(active, game.id()) << "the game lost the focus to " << active << " (shown: " << shown << ")";
            if (row.shown != Shown::phone) {
                EXPECT_TRUE(urgent(d, shown)) << "no urgency hint on the dialog";
            }
        } else {
            EXPECT_EQ(active, shown) << "not activated from the tracker's window";
        }
        if (row.shown == Shown::phone) {
            // On top where the driver sees it: the middle of the phone is not the game's colour.
            const Rect phone = screen_rect(d, shown);
            const fs::path shot = calvora::test::make_temp_dir("focus-shot") / "phone.png";
            ASSERT_TRUE(desk.screenshot(shot));
            EXPECT_NE(pixel_at(shot, phone.x + phone.w / 2, phone.y + phone.h / 2), static_cast<long>(GAME_COLOR))
                << "the game covers the phone in " << shot;
            if (over_game) {
                // A click into the phone (its status bar) gives it the keyboard; hiding it gives
                // the game the keys back.
                ASSERT_TRUE(desk.click(phone.x + phone.w / 2, phone.y + 40));
                EXPECT_TRUE(wait_until([&] {
                    Window focus = 0;
                    int revert = 0;
                    XGetInputFocus(d, &focus, &revert);
                    return focus == shown;
                }, 5s)) << "the click did not give the phone the keyboard";
            }
            ASSERT_TRUE(programs.toggle_phone(false));
            if (over_game) {
                EXPECT_TRUE(wait_until([&] { return calvora::platform::foreground_window() == game.id(); }, 5s))
                    << "the game did not get the keys back";
            }
        } else {
            programs.answer_dialog();
            ASSERT_TRUE(wait_until([&] { return find_window(desk, title) == 0; }, 10s)) << "the dialog stayed";
        }
    }
}

TEST(GameKeepsTheFocus, OnXvfbWithOpenbox) {
    calvora::test::XDisplay::Options options;
    options.width = SCREEN_W;
    options.height = SCREEN_H;
    calvora::test::XDisplay x(options);
    ASSERT_TRUE(x.ok()) << x.error();
    Desktop desk;
    desk.display = x.name();
    desk.run = [&x](const std::string& c) { return x.run(c); };
    desk.click = [&x](int px, int py) {
        return x.run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 1") == 0;
    };
    desk.screenshot = [&x](const fs::path& f) { return x.run("import -window root '" + f.string() + "'") == 0; };
    run_rows(desk);
}

}  // namespace
