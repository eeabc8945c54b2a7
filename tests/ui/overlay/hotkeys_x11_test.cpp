// The hotkey poll over the real X key map, with keys pressed by xdotool on a private display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/dispatcher.h"
#include "calvora/platform/key_states.h"
#include "overlay/hotkeys.h"
#include "test_env.h"
#include "x_display.h"

using namespace calvora::tracker::overlay;
using calvora::platform::is_key_down;

namespace {

struct XHotkeys : ::testing::Test {
    calvora::test::XDisplay& x = calvora::test::XDisplay::shared();
    calvora::platform::ManualDispatcher ui;
    calvora::platform::SystemKeyStates keys;
    std::vector<std::string> actions;
    HotkeyHooks hooks{[this] { actions.push_back("phone"); }, [this] { actions.push_back("hud"); }};
    // Polled at the dispatcher's time, which these tests move on.
    HotkeyPoller poller{ui, keys, hooks, HotkeyPoller::Pace::EveryInterval};

    void SetUp() override { ASSERT_TRUE(x.ok()) << x.error(); }
    void TearDown() override { x.run("xdotool keyup Insert F9 ctrl shift p Control_R grave"); }

    // xdotool returns once the server has the event; wait until the key map shows it.
    void press(const std::string& keys_arg, std::initializer_list<int> vks) {
        ASSERT_EQ(x.run("xdotool keydown " + keys_arg), 0);
        ASSERT_TRUE(calvora::test::wait_until(
            [&] {
                for (int vk : vks) {
                    if (!is_key_down(vk)) return false;
                }
                return true;
            },
            std::chrono::seconds(3)));
    }
    void release(const std::string& keys_arg, int vk) {
        ASSERT_EQ(x.run("xdotool keyup " + keys_arg), 0);
        ASSERT_TRUE(calvora::test::wait_until([&] { return !is_key_down(vk); }, std::chrono::seconds(3)));
    }
};

}  // namespace

TEST_F(XHotkeys, OnePressOneToggleAndHoldingTogglesOnce) {
    poller.start_global_hotkey_listener();
    EXPECT_TRUE(actions.empty());
    press("F9", {HUD_HOTKEY_VK});
    ui.advance(60);
    EXPECT_EQ(actions, std::vector<std::string>{"hud"});
    for (int i = 0; i < 33; ++i) ui.advance(60);  // held for two seconds of polls
    EXPECT_EQ(actions.size(), 1u);
    release("F9", HUD_HOTKEY_VK);
    ui.advance(60);
    press("F9", {HUD_HOTKEY_VK});
    ui.advance(60);
    EXPECT_EQ(actions, (std::vector<std::string>{"hud", "hud"}));
}

TEST_F(XHotkeys, ATapBetweenTwoPollsTogglesOnce) {
    struct Case {
        const char* keys;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {{"F9", {"hud"}}, {"Insert", {"phone"}}, {"ctrl+shift+p", {"phone"}}};
    poller.start_global_hotkey_listener();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        actions.clear();
        // Down and up again between two polls: at the next poll no key is held any more.
        ASSERT_EQ(x.run(std::string("xdotool key ") + c.keys), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ui.advance(60);
        EXPECT_EQ(actions, c.want);
        for (int i = 0; i < 10; ++i) ui.advance(60);
        EXPECT_EQ(actions, c.want) << "acted again without a press";
    }
}

// Waiting for keys, the UI thread is asked to poll only when a key changed, not every 60 ms; a
// tap still acts once.
TEST_F(XHotkeys, WaitingForKeysPollsSeldomWhileIdleAndStillActsOnATap) {
    calvora::platform::ManualDispatcher waited_ui;
    calvora::platform::SystemKeyStates waited_keys;
    HotkeyPoller waiting{waited_ui, waited_keys, hooks, HotkeyPoller::Pace::WaitForKeys};
    waiting.start_global_hotkey_listener();
    // The UI thread's work for 0.6 s with no key touched: polling every 60 ms would be 10 polls.
    int polls = 0;
    const auto run_for = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            polls += waited_ui.run_posted() + waited_ui.advance(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    run_for(std::chrono::milliseconds(600));
    EXPECT_LE(polls, 2);  // notices left by the keys of earlier tests may ask for one
    EXPECT_TRUE(actions.empty());

    ASSERT_EQ(x.run("xdotool key F9"), 0);
    EXPECT_TRUE(calvora::test::wait_until(
        [&] {
            polls += waited_ui.run_posted();
            return !actions.empty();
        },
        std::chrono::seconds(3)));
    run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(actions, std::vector<std::string>{"hud"});
}

TEST_F(XHotkeys, BothKeysInOnePollPhoneThenHud) {
    poller.start_global_hotkey_listener();
    press("Insert F9", {PHONE_HOTKEY_VK, HUD_HOTKEY_VK});
    poller.poll_once();
    EXPECT_EQ(actions, (std::vector<std::string>{"phone", "hud"}));
}

TEST_F(XHotkeys, CtrlShiftPTogglesThePhone) {
    poller.start_global_hotkey_listener();
    press("ctrl+shift+p", {calvora::platform::VK_CONTROL, calvora::platform::VK_SHIFT, PHONE_COMBO_VK});
    ui.advance(60);
    EXPECT_EQ(actions, std::vector<std::string>{"phone"});
    release("p", PHONE_COMBO_VK);  // Ctrl+Shift still held: released combo, pressed again
    ui.advance(60);
    press("p", {PHONE_COMBO_VK});
    ui.advance(60);
    EXPECT_EQ(actions, (std::vector<std::string>{"phone", "phone"}));
}

// The one-query read of several keys agrees with the keys held, whichever keys are held
// together (the symbols of all held keys come from one mapping request).
TEST_F(XHotkeys, OneReadOfSeveralKeysSeesExactlyTheHeldOnes) {
    namespace p = calvora::platform;
    const std::vector<int> asked = {PHONE_HOTKEY_VK, PHONE_COMBO_VK, p::VK_CONTROL, p::VK_RCONTROL,
                                    p::VK_SHIFT,     HUD_HOTKEY_VK,  p::VK_OEM_3,   p::VK_O};
    struct Case {
        std::string xdotool_keys;
        std::vector<int> held;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"Insert F9", {PHONE_HOTKEY_VK, HUD_HOTKEY_VK}},
        {"ctrl shift p", {PHONE_COMBO_VK, p::VK_CONTROL, p::VK_SHIFT}},
        {"Control_R grave", {p::VK_CONTROL, p::VK_RCONTROL, p::VK_OEM_3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdotool_keys);
        if (!c.xdotool_keys.empty()) press(c.xdotool_keys, {c.held.front()});
        bool down[8] = {};
        keys.read(asked, down);
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const bool want = std::find(c.held.begin(), c.held.end(), asked[i]) != c.held.end();
            EXPECT_EQ(down[i], want) << "code " << asked[i];
        }
        if (!c.xdotool_keys.empty()) {
            ASSERT_EQ(x.run("xdotool keyup " + c.xdotool_keys), 0);
        }
    }
}
