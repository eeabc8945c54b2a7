// Key states by virtual-key code, pressed for real through XTEST (xdotool) on a private display.
#include "calvora/platform/key_states.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "x_display.h"

namespace calvora::platform {
namespace {

using test::XDisplay;

class KeyStatesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x().ok()) << x().error(); }
    void TearDown() override {
        x().key_event(49, false);
        x().key_event(21, false);
        x().run("xdotool keyup Insert F9 p ctrl shift Control_R Shift_R grave 2>/dev/null; setxkbmap us");
    }
    static XDisplay& x() { return XDisplay::shared(); }
};

struct Case {
    std::string xdotool_keys;  // pressed together
    std::vector<int> down;     // codes that must read down meanwhile
    std::vector<int> up;       // codes that must stay up meanwhile
};

TEST_F(KeyStatesTest, KeysReadDownWhileHeldAndUpAfterRelease) {
    const std::vector<Case> cases = {
        {"Insert", {VK_INSERT}, {VK_F9, VK_P, VK_SHIFT, VK_CONTROL}},
        {"F9", {VK_F9}, {VK_INSERT, 119, 121}},
        {"ctrl shift p", {VK_P, VK_CONTROL, VK_LCONTROL, VK_SHIFT, VK_LSHIFT}, {VK_RCONTROL, VK_RSHIFT, VK_O}},
        // (xdotool also presses the left key of a right-hand modifier, so no "left up" here.)
        {"Control_R Shift_R", {VK_CONTROL, VK_RCONTROL, VK_SHIFT, VK_RSHIFT}, {VK_P}},
        {"ctrl F9", {VK_CONTROL, VK_F9}, {VK_OEM_3}},
        {"grave", {VK_OEM_3}, {VK_INSERT, '1'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdotool_keys);
        for (int vk : c.down) EXPECT_FALSE(is_key_down(vk)) << vk << " before";
        ASSERT_EQ(x().run("xdotool keydown " + c.xdotool_keys), 0);
        for (int vk : c.down) EXPECT_TRUE(is_key_down(vk)) << vk;
        for (int vk : c.up) EXPECT_FALSE(is_key_down(vk)) << vk;
        ASSERT_EQ(x().run("xdotool keyup " + c.xdotool_keys), 0);
        for (int vk : c.down) EXPECT_FALSE(is_key_down(vk)) << vk << " after";
    }
}

TEST_F(KeyStatesTest, ConsoleKeyIsFoundByPositionUnderAGermanLayout) {
    ASSERT_EQ(x().run("setxkbmap de"), 0);
    // On a German keyboard the key left of 1 (keycode 49) carries the dead circumflex, and
    // the grave accent sits on another key (21), which is not the console key.
    ASSERT_EQ(x().run("xmodmap -pk | grep -E '^ *49 ' | grep -q dead_circumflex"), 0);
    ASSERT_TRUE(x().key_event(49, true));
    EXPECT_TRUE(is_key_down(VK_OEM_3));
    ASSERT_TRUE(x().key_event(49, false));
    EXPECT_FALSE(is_key_down(VK_OEM_3));
    ASSERT_EQ(x().run("xmodmap -pk | grep -E '^ *21 ' | grep -q dead_grave"), 0);
    ASSERT_TRUE(x().key_event(21, true));
    EXPECT_FALSE(is_key_down(VK_OEM_3));
    ASSERT_TRUE(x().key_event(21, false));

    // Letters still go by symbol: P is P on this layout too.
    ASSERT_EQ(x().run("xdotool keydown p"), 0);
    EXPECT_TRUE(is_key_down(VK_P));
    ASSERT_EQ(x().run("xdotool keyup p"), 0);
    EXPECT_FALSE(is_key_down(VK_P));
}

TEST_F(KeyStatesTest, UnknownCodesAreNeverDown) {
    ASSERT_EQ(x().run("xdotool keydown Insert"), 0);
    for (int vk : {0, -1, 7, 255, 1000}) EXPECT_FALSE(is_key_down(vk)) << vk;
    ASSERT_EQ(x().run("xdotool keyup Insert"), 0);
}

// A key listener sleeps in this wait: it must end when a key goes down (from another program)
// and otherwise last its timeout, not return at once, even while other events arrive.
TEST_F(KeyStatesTest, AWaitForAKeyChangeEndsWithAPressAndOtherwiseLastsItsTimeout) {
    using Clock = std::chrono::steady_clock;
    const auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    // Notices left by earlier key changes end a wait at once; then nothing is pending.
    KeyWaitState seen;
    bool lasted = false;
    for (int i = 0; i < 5 && !lasted; ++i) {
        const auto t = Clock::now();
        const KeyWait w = wait_for_key_change(0.3, seen);
        ASSERT_NE(w, KeyWait::Unavailable);
        lasted = w == KeyWait::TimedOut && seconds_since(t) >= 0.25;
    }
    EXPECT_TRUE(lasted) << "every wait ended early with no key pressed";

    // The connection also hears of the desktop's root property changes (the window in front):
    // they do not end the wait.
    foreground_window_with_changes();
    std::thread props([] {
        for (int i = 0; i < 5; ++i) {
            x().run("xprop -root -f _CALVORA_TEST 8s -set _CALVORA_TEST " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(wait_for_key_change(0.6, seen), KeyWait::TimedOut);
    EXPECT_GE(seconds_since(t0), 0.55);
    props.join();

    // Waits after a quiet one, with nobody else on the connection, do not take it (several
    // system calls each): only the socket is watched.
    EXPECT_EQ(wait_for_key_change(0.05, seen), KeyWait::TimedOut);
    const std::uint64_t uses = detail::g_connection_uses;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(wait_for_key_change(0.05, seen), KeyWait::TimedOut);
    EXPECT_EQ(detail::g_connection_uses, uses);

    std::thread press([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        x().run("xdotool keydown Insert");
    });
    const auto t = Clock::now();
    EXPECT_EQ(wait_for_key_change(20.0, seen), KeyWait::Changed);
    EXPECT_LT(seconds_since(t), 10.0);
    press.join();
    EXPECT_TRUE(is_key_down(VK_INSERT));

    // A notice another reader took in first still ends the next wait at once.
    ASSERT_EQ(x().run("xdotool keyup Insert"), 0);
    EXPECT_FALSE(is_key_down(VK_INSERT));
    const auto t1 = Clock::now();
    EXPECT_EQ(wait_for_key_change(20.0, seen), KeyWait::Changed);
    EXPECT_LT(seconds_since(t1), 1.0);

    // No display: nothing to wait for, the caller polls.
    const std::string display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", "", 1);
    const auto t2 = Clock::now();
    EXPECT_EQ(wait_for_key_change(5.0, seen), KeyWait::Unavailable);
    EXPECT_LT(seconds_since(t2), 1.0);
    ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
}  // namespace calvora::platform
