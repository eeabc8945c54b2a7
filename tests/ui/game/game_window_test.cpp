// The game's window on a real X display: foreground rules and the TruckersMP title rule.
#include <gtest/gtest.h>

#include "fake_game.h"
#include "game/game_detection.h"
#include "test_window.h"
#include "x_display.h"

namespace calvora::tracker::game {
namespace {

using namespace std::chrono_literals;
using test::FakeGame;
using test::TestWindow;
using test::XDisplay;

class GameWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(XDisplay::shared().ok()) << XDisplay::shared().error(); }
    static void bring_to_front(const TestWindow& w) {
        ASSERT_TRUE(platform::activate_window(w.id()));
        ASSERT_TRUE(test::wait_until([&] { return platform::foreground_window() == w.id(); }, 3s));
    }
};

TEST_F(GameWindow, ForegroundByTitleClassProcessOrOverlay) {
    FakeGame game("eurotrucks2.exe");
    struct Case {
        const char* title;
        const char* cls;
        int pid;  // -1: the stand-in game's pid
        bool game_in_front;
    };
    const std::vector<Case> cases = {
        {"Euro Truck Simulator 2", "other", 0, true},
        {"Calvora Tracker - TruckersMP ETS2", "calvora_tracker", 0, true},  // our own window too
        {"American Truck Simulator", "other", 0, true},
        {"", "prism_sub_system", 0, true},
        {"Wine window", "wine", -1, true},  // the game's process, whatever the title
        {"Notes", "gedit", 0, false},
        {"Notes", "gedit", static_cast<int>(::getpid()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TestWindow w(c.title, c.cls, c.pid < 0 ? game.pid() : c.pid);
        bring_to_front(w);
        EXPECT_EQ(is_ets2_foreground(), c.game_in_front);
    }
}

// An X server hands a closed connection's window ids to the next connection: a window opened
// under the id of a game window that just closed is looked at afresh, also without a window
// manager (nothing on the root's properties changes then).
TEST_F(GameWindow, ANewWindowUnderAClosedWindowsIdIsLookedAtAgain) {
    XDisplay bare(XDisplay::Options{.window_manager = false, .compositor = false});
    ASSERT_TRUE(bare.ok()) << bare.error();
    platform::WindowId closed = 0;
    {
        TestWindow game("Euro Truck Simulator 2", "other", 0);
        bring_to_front(game);
        ASSERT_TRUE(is_ets2_foreground());
        closed = game.id();
    }
    ASSERT_TRUE(test::wait_until([&] { return !platform::window_info(closed); }, 3s));
    for (int attempt = 0; attempt < 20; ++attempt) {
        TestWindow notes("Notes", "gedit", 0);
        if (notes.id() != closed) continue;
        bring_to_front(notes);
        EXPECT_FALSE(is_ets2_foreground());
        return;
    }
    GTEST_SKIP() << "the X server gave no new window the closed one's id";
}

TEST_F(GameWindow, OverlayWindowInFrontCountsOnlyWhenGiven) {
    TestWindow game("Euro Truck Simulator 2", "eurotrucks2.exe", 0);
    TestWindow hud("HUD", "calvora_hud", 0);
    bring_to_front(hud);
    EXPECT_FALSE(is_ets2_foreground());
    EXPECT_FALSE(is_ets2_foreground(0));
    EXPECT_TRUE(is_ets2_foreground(hud.id()));
    EXPECT_FALSE(is_ets2_foreground(game.id()));  // given, but not in front
    bring_to_front(game);
    EXPECT_TRUE(is_ets2_foreground(hud.id()));
}

TEST_F(GameWindow, TruckersmpByTheGameWindowsTitle) {
    FakeGame game("eurotrucks2.exe");
    ASSERT_TRUE(game.running());
    platform::FakeClock clock;
    GameSystem system;
    system.list_processes = [&]() -> std::optional<std::vector<platform::ProcessInfo>> {
        auto all = platform::list_processes();
        std::vector<platform::ProcessInfo> mine;
        for (const auto& p : all.value_or(std::vector<platform::ProcessInfo>{})) {
            if (p.pid == game.pid()) mine.push_back(p);
        }
        return mine;
    };
    system.log_folders = [] { return std::vector<std::filesystem::path>{}; };
    GameDetector detector(clock, system);

    TestWindow window("Euro Truck Simulator 2", "eurotrucks2.exe", game.pid());
    EXPECT_EQ(detector.detect_game_and_mode(true).game_mode, "Singleplayer");
    window.set_title("Euro Truck Simulator 2 Multiplayer - TruckersMP");
    ASSERT_TRUE(test::wait_until([&] { return platform::window_info(window.id())->title.find("TruckersMP") != std::string::npos; }, 2s));
    EXPECT_EQ(detector.detect_game_and_mode(true), (GameStatus{true, "TruckersMP", "TruckersMP", true}));  // "….exe": under Proton
    // Another program's window with that title does not make the game multiplayer.
    window.set_title("Euro Truck Simulator 2");
    TestWindow browser("TruckersMP - Forum", "firefox", static_cast<int>(::getpid()));
    ASSERT_TRUE(test::wait_until([&] { return platform::window_info(window.id())->title == "Euro Truck Simulator 2"; }, 2s));
    EXPECT_EQ(detector.detect_game_and_mode(true).game_mode, "Singleplayer");
    // Minimised still counts as shown.
    window.set_title("TruckersMP");
    window.minimise();
    ASSERT_TRUE(test::wait_until([&] { return !window.viewable(); }, 3s));
    EXPECT_EQ(detector.detect_game_and_mode(true).game_mode, "TruckersMP");
}

TEST(GameWindowWithoutDisplay, NothingIsInFront) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(is_ets2_foreground());
    EXPECT_FALSE(is_ets2_foreground(12345));
    if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace calvora::tracker::game
