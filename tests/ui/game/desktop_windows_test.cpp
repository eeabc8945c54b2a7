// Desktop windows on a private X display: listing, foreground, restore/raise/activate, and what
// happens without a display or when the display goes away.
#include "calvora/platform/desktop_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "calvora/platform/key_states.h"
#include "test_env.h"
#include "test_window.h"
#include "x_display.h"

namespace calvora::platform {
namespace {

using test::TestWindow;
using test::XDisplay;
using namespace std::chrono_literals;

// Searches a fresh listing on each call, so callers can poll it. An empty result means the window
// isn't listed, which is a different question from window_info, which looks up one id directly.
std::optional<WindowInfo> find_listed(WindowId id) {
    for (auto& w : list_top_level_windows()) {
        if (w.id == id) return w;
    }
    return std::nullopt;
}

class DesktopWindows : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test here runs against a
    // display that failed to start.
    void SetUp() override { ASSERT_TRUE(XDisplay::shared().ok()) << XDisplay::shared().error(); }
};

TEST_F(DesktopWindows, ListsTitleClassPidAndVisibilityOfOtherProgramsWindows) {
    TestWindow game("Euro Truck Simulator 2 — Țară", "eurotrucks2.exe", 4242);
    auto info = find_listed(game.id());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->title, "Euro Truck Simulator 2 — Țară");
    EXPECT_EQ(info->class_name, "eurotrucks2.exe");
    EXPECT_EQ(info->instance_name, "instance-eurotrucks2.exe");
    EXPECT_EQ(info->pid, 4242);
    EXPECT_TRUE(info->visible);

    // Asked for one process's windows: all its facts, nobody else's window.
    TestWindow other("Notes", "gedit", 4343);
    const auto of_game = list_top_level_windows([](int pid) { return pid == 4242; });
    ASSERT_EQ(of_game.size(), 1u);
    EXPECT_EQ(of_game[0].id, game.id());
    EXPECT_EQ(of_game[0].title, "Euro Truck Simulator 2 — Țară");
    EXPECT_EQ(of_game[0].class_name, "eurotrucks2.exe");
    EXPECT_TRUE(of_game[0].visible);
    EXPECT_TRUE(find_listed(other.id()).has_value());

    // A title change is seen on the next call; a minimised window still counts as visible.
    game.set_title("TruckersMP");
    // The title change reaches the server asynchronously, hence the poll. The arrow dereferences
    // without a check, which holds only while the game window exists.
    EXPECT_TRUE(test::wait_until([&] { return window_info(game.id())->title == "TruckersMP"; }, 2s));
    game.minimise();
    // Wait until the window is really off screen. Otherwise the visibility check below could pass
    // on the state from before the minimise.
    ASSERT_TRUE(test::wait_until([&] { return !game.viewable(); }, 3s));
    info = find_listed(game.id());
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->visible);

    // Withdrawn (hidden by its program): no longer a listed top-level window.
    game.withdraw();
    EXPECT_TRUE(test::wait_until([&] { return !find_listed(game.id()).has_value(); }, 3s));
}

TEST_F(DesktopWindows, WindowWithoutPidOrTitleReportsZeroAndEmpty) {
    TestWindow plain("", "plain", 0);
    auto info = window_info(plain.id());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pid, 0);
    EXPECT_EQ(info->title, "");
    EXPECT_FALSE(window_info(0).has_value());
    EXPECT_FALSE(window_info(0x7ffffff).has_value());  // no such window: no X error ends us
}

// Without _NET_WM_NAME the title is WM_NAME, read in its own encoding.
TEST_F(DesktopWindows, TitleFromWmNameInEachEncoding) {
    TestWindow w("", "legacy", 4444);
    const struct {
        // Raw property bytes, while title holds the expected UTF-8. In the STRING case the single
        // byte e9 has to come back as the two-byte é, and fe as þ.
        std::string bytes;
        const char* encoding;
        std::string title;
    } cases[] = {
        {"Caf\xe9 Ro\xfeu", "STRING", "Café Roþu"},  // Latin-1
        {"Euro Truck Simulator 2 — Țară", "UTF8_STRING", "Euro Truck Simulator 2 — Țară"},
        {"American Truck Simulator - Țară", "COMPOUND_TEXT", "American Truck Simulator - Țară"},
    };
    for (const auto& c : cases) {
        // One window serves all the cases, so each pass also proves that the previous title was
        // replaced.
        w.set_plain_title(c.bytes, c.encoding);
        EXPECT_TRUE(test::wait_until([&] { return window_info(w.id())->title == c.title; }, 2s))
            << c.encoding << ": " << window_info(w.id())->title;
        // The listing and the single-window query must decode the title alike, and the legacy
        // title must not disturb class or pid.
        const auto listed = find_listed(w.id());
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->title, c.title) << c.encoding;
        EXPECT_EQ(listed->class_name, "legacy");
        EXPECT_EQ(listed->pid, 4444);
    }
}

TEST_F(DesktopWindows, ActivateMovesTheForegroundAndRestoresAMinimisedWindow) {
    TestWindow first("first", "first", 0);
    TestWindow second("second", "second", 0);
    ASSERT_TRUE(activate_window(first.id()));
    // A true result from activate_window doesn't mean the focus has moved yet, so the foreground
    // is polled. Activating first and then second shows a real change, not just the window opened
    // last being in front.
    EXPECT_TRUE(test::wait_until([&] { return foreground_window() == first.id(); }, 3s));
    ASSERT_TRUE(activate_window(second.id()));
    EXPECT_TRUE(test::wait_until([&] { return foreground_window() == second.id(); }, 3s));

    first.minimise();
    ASSERT_TRUE(test::wait_until([&] { return !first.viewable(); }, 3s));
    // The second window has the foreground here. Restoring is only required to make the first
    // viewable again; who is in front afterwards is left unchecked.
    ASSERT_TRUE(restore_window(first.id()));
    EXPECT_TRUE(test::wait_until([&] { return first.viewable(); }, 3s));
    EXPECT_TRUE(raise_window(first.id()));

    first.minimise();
    ASSERT_TRUE(test::wait_until([&] { return !first.viewable(); }, 3s));
    ASSERT_TRUE(activate_window(first.id()));
    // Both conditions sit in one poll because they must hold at the same moment: activating a
    // minimised window has to restore it and bring it to the front.
    EXPECT_TRUE(test::wait_until([&] { return first.viewable() && foreground_window() == first.id(); }, 3s));

    EXPECT_FALSE(activate_window(0));
    EXPECT_FALSE(raise_window(0x7ffffff));
    EXPECT_FALSE(restore_window(0x7ffffff));
}

TEST_F(DesktopWindows, WithoutWindowManagerTheFocusedTopLevelIsTheForeground) {
    // Declared before the window so that it is destroyed after it: the window closes while its
    // server still runs.
    XDisplay bare(XDisplay::Options{.window_manager = false, .compositor = false});
    ASSERT_TRUE(bare.ok()) << bare.error();
    TestWindow lone("lone window", "lone", 77);
    ASSERT_TRUE(activate_window(lone.id()));
    EXPECT_TRUE(test::wait_until([&] { return foreground_window() == lone.id(); }, 3s));
    auto info = find_listed(lone.id());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pid, 77);
}

TEST(DesktopWindowsWithoutDisplay, NoDisplayMeansNoWindowsAndNoKeys) {
    const char* old = std::getenv("DISPLAY");
    // Copied because setenv and unsetenv may invalidate the pointer from getenv. Afterwards old
    // serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    // Covers DISPLAY unset, empty, and naming a display that can't be opened. The cast is needed
    // because the list's element type can't be deduced from a bare nullptr next to string
    // literals.
    for (const char* value : {static_cast<const char*>(nullptr), "", ":9876"}) {
        if (value) {
            ::setenv("DISPLAY", value, 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        EXPECT_TRUE(list_top_level_windows().empty());
        EXPECT_EQ(foreground_window(), 0u);
        EXPECT_FALSE(window_info(1).has_value());
        EXPECT_FALSE(activate_window(1));
        // Key states depend on the display too, so without one they read as up.
        EXPECT_FALSE(is_key_down(VK_INSERT));
        EXPECT_FALSE(is_key_down(VK_OEM_3));
    }
    if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(DesktopWindowsWithoutDisplay, ServerThatGoesAwayMidSessionGivesNoWindowsNotAnExit) {
    // Lives outside the block because the name is needed after the server has gone.
    std::string dead_name;
    {
        XDisplay doomed(XDisplay::Options{.window_manager = true, .compositor = false});
        ASSERT_TRUE(doomed.ok()) << doomed.error();
        dead_name = doomed.name();
        TestWindow w("soon gone", "gone", 0);
        ASSERT_TRUE(find_listed(w.id()).has_value());  // the shared connection is now open
    }
    // Same DISPLAY, server gone: the cached connection hits an I/O error.
    ::setenv("DISPLAY", dead_name.c_str(), 1);
    // Xlib's default reaction to a lost connection is to exit the process, so merely getting past
    // this call is part of the test. The calls after it must also cope once the loss has been
    // noticed.
    EXPECT_TRUE(list_top_level_windows().empty());
    EXPECT_EQ(foreground_window(), 0u);
    EXPECT_FALSE(is_key_down(VK_F9));
    // A server that goes away while DISPLAY then names another one: the dead connection is
    // let go on the way.
    {
        XDisplay doomed(XDisplay::Options{.window_manager = false, .compositor = false});
        ASSERT_TRUE(doomed.ok()) << doomed.error();
        // Zero is right even on a live server, since no window has been opened on it.
        EXPECT_EQ(foreground_window(), 0u);  // connects
    }
    // A live display afterwards works again.
    XDisplay fresh(XDisplay::Options{.window_manager = true, .compositor = false});
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    TestWindow again("back", "back", 0);
    // An empty answer was correct after each loss, so only finding a real window proves that a new
    // connection was made.
    EXPECT_TRUE(find_listed(again.id()).has_value());
}

}  // namespace
}  // namespace calvora::platform
