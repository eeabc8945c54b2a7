// Rising edges of the global hotkeys over fake key states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calvora/platform/dispatcher.h"
#include "calvora/platform/key_states.h"
#include "overlay/hotkeys.h"

using namespace calvora::tracker::overlay;
using calvora::platform::FakeKeyStates;
using calvora::platform::ManualDispatcher;

namespace {
// Runs the real hotkey poller over fake key states and a manual dispatcher, so a test decides
// which keys are down and when time passes. Both hooks append to one list: its length counts the
// toggles and its order shows which hook ran first. The usual path is to start the listener,
// change keys, advance 60 ms so that the next poll happens, then compare the list.
struct Poller {
    ManualDispatcher ui;
    FakeKeyStates keys;
    std::vector<std::string> actions;
    // Declared last, since members are built in order: the dispatcher, keys and list exist before
    // the poller and outlive it. The hooks capture this, so a Poller must stay where it was built.
    HotkeyPoller poller{ui, keys,
                        HotkeyHooks{[this] { actions.push_back("phone"); }, [this] { actions.push_back("hud"); }}};
};
}  // namespace

TEST(Hotkeys, OnePressOneToggleAndHoldingDoesNotRepeat) {
    Poller p;
    p.poller.start_global_hotkey_listener();  // first poll at once
    p.keys.set_down(HUD_HOTKEY_VK, true);
    p.ui.advance(60);
    EXPECT_EQ(p.actions, std::vector<std::string>{"hud"});
    p.ui.advance(2000);  // held for two seconds
    EXPECT_EQ(p.actions.size(), 1u);
    // The 60 ms between release and press lets one poll see the key up, which makes the second
    // press a new rising edge.
    p.keys.set_down(HUD_HOTKEY_VK, false);
    p.ui.advance(60);
    p.keys.set_down(HUD_HOTKEY_VK, true);
    p.ui.advance(60);
    EXPECT_EQ(p.actions, (std::vector<std::string>{"hud", "hud"}));
}

// A tap is already over when the next poll runs, so the level alone would miss it; the poll must
// also notice presses made since the last one.
TEST(Hotkeys, ATapBetweenTwoPollsTogglesOnce) {
    namespace vk = calvora::platform;
    struct Case {
        const char* what;
        std::vector<int> held;  // down across the poll
        // Tapped in this order after the first poll; a key listed twice is tapped twice.
        std::vector<int> tapped;
        std::vector<std::string> want;
    };
    // Taps in one interval collapse: two of F9 still give one "hud". Insert and F9 give "phone"
    // first although F9 is tapped first.
    const std::vector<Case> cases = {
        {"F9", {}, {HUD_HOTKEY_VK}, {"hud"}},
        {"Insert", {}, {PHONE_HOTKEY_VK}, {"phone"}},
        {"Insert and F9", {}, {HUD_HOTKEY_VK, PHONE_HOTKEY_VK}, {"phone", "hud"}},
        {"two taps of F9 in one interval", {}, {HUD_HOTKEY_VK, HUD_HOTKEY_VK}, {"hud"}},
        {"the whole of Ctrl+Shift+P", {}, {vk::VK_CONTROL, vk::VK_SHIFT, PHONE_COMBO_VK}, {"phone"}},
        {"P with Ctrl+Shift held", {vk::VK_LCONTROL, vk::VK_RSHIFT}, {PHONE_COMBO_VK}, {"phone"}},
        {"P alone", {}, {PHONE_COMBO_VK}, {}},
        {"P with Ctrl only", {vk::VK_CONTROL}, {PHONE_COMBO_VK}, {}},
        {"F9 released and pressed again while it looked held", {HUD_HOTKEY_VK}, {HUD_HOTKEY_VK}, {"hud"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Poller p;
        for (int k : c.held) p.keys.set_down(k, true);
        p.poller.start_global_hotkey_listener();
        p.actions.clear();  // what the keys held at the start did
        for (int k : c.tapped) p.keys.tap(k);
        p.ui.advance(60);
        EXPECT_EQ(p.actions, c.want);
        p.ui.advance(600);  // nothing more without another press
        EXPECT_EQ(p.actions, c.want);
    }
}

// The first poll must discard a tap left over from earlier, unlike a key that is still down at the
// start.
TEST(Hotkeys, PressesBeforeTheStartAreNotActedOn) {
    Poller p;
    p.keys.tap(HUD_HOTKEY_VK);
    p.poller.start_global_hotkey_listener();
    p.ui.advance(600);
    EXPECT_TRUE(p.actions.empty());
}

TEST(Hotkeys, KeyAlreadyDownAtStartActsAtTheFirstPoll) {
    Poller p;
    p.keys.set_down(PHONE_HOTKEY_VK, true);
    p.poller.start_global_hotkey_listener();
    EXPECT_EQ(p.actions, std::vector<std::string>{"phone"});
    // The one pending entry is the next poll.
    EXPECT_EQ(p.ui.pending_scheduled(), 1u);
}

// The HUD key goes down first, yet the phone hook runs first: the poll's own order decides.
TEST(Hotkeys, BothInOnePollPhoneFirst) {
    Poller p;
    p.poller.start_global_hotkey_listener();
    p.keys.set_down(HUD_HOTKEY_VK, true);
    p.keys.set_down(PHONE_HOTKEY_VK, true);
    p.ui.advance(60);
    EXPECT_EQ(p.actions, (std::vector<std::string>{"phone", "hud"}));
}

TEST(Hotkeys, CtrlShiftPWithEitherSide) {
    namespace vk = calvora::platform;
    struct Case {
        std::vector<int> down;
        bool phone;
    };
    const Case cases[] = {
        {{vk::VK_CONTROL, vk::VK_SHIFT, PHONE_COMBO_VK}, true},
        {{vk::VK_LCONTROL, vk::VK_RSHIFT, PHONE_COMBO_VK}, true},
        {{vk::VK_RCONTROL, vk::VK_LSHIFT, PHONE_COMBO_VK}, true},
        {{vk::VK_CONTROL, PHONE_COMBO_VK}, false},
        {{vk::VK_SHIFT, PHONE_COMBO_VK}, false},
        {{vk::VK_CONTROL, vk::VK_SHIFT}, false},
        {{PHONE_COMBO_VK}, false},
        {{PHONE_HOTKEY_VK}, true},
    };
    for (const auto& c : cases) {
        Poller p;
        for (int k : c.down) p.keys.set_down(k, true);
        // Asking for the level must not use up the edge, because the poll right after it still has
        // to act once.
        EXPECT_EQ(p.poller.phone_down(), c.phone);
        p.poller.poll_once();
        EXPECT_EQ(p.actions.size(), c.phone ? 1u : 0u);
    }
}

TEST(Hotkeys, AFailingToggleDoesNotStopThePoll) {
    ManualDispatcher ui;
    FakeKeyStates keys;
    int huds = 0;
    // Built by hand because the phone hook has to throw. The exception must neither leave the poll
    // nor keep the next one from being scheduled.
    HotkeyPoller poller(ui, keys, HotkeyHooks{[] { throw std::runtime_error("boom"); }, [&] { ++huds; }});
    poller.start_global_hotkey_listener();
    keys.set_down(PHONE_HOTKEY_VK, true);
    ui.advance(60);
    keys.set_down(PHONE_HOTKEY_VK, false);
    keys.set_down(HUD_HOTKEY_VK, true);
    ui.advance(60);
    EXPECT_EQ(huds, 1);
    EXPECT_EQ(ui.pending_scheduled(), 1u);
}
