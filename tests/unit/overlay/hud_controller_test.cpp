// HUD visibility, preview, toggle and drag against a recording window and a manual dispatcher.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "calvora/platform/dispatcher.h"
#include "overlay/hud_controller.h"

using namespace calvora::tracker::overlay;
using calvora::platform::ManualDispatcher;

namespace {

class FakeWindow final : public HudWindow {
public:
    void show_at(int x, int y) override {
        shown = true;
        events.push_back("show " + std::to_string(x) + "," + std::to_string(y));
    }
    void hide_window() override {
        shown = false;
        events.push_back("hide");
    }
    void move_to(int x, int y) override { events.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
    HudPoint default_position() override { return top_right_pos(1920, 430); }
    void apply(const HudView& v) override {
        last_view = v;
        ++applies;
    }

    bool shown = false;
    std::vector<std::string> events;
    HudView last_view;
    int applies = 0;
};

struct Hud {
    ManualDispatcher ui;
    FakeWindow window;
    bool game_front = false;
    int saves = 0;
    HudController hud;

    explicit Hud(std::optional<int> x = std::nullopt, std::optional<int> y = 24)
        : hud(ui, window,
              HudHooks{[this] { return game_front; }, [this] { ++saves; }}, x, y) {}
};

}  // namespace

TEST(HudController, FocusCheckShowsAndHidesWithTheGame) {
    Hud h(std::nullopt);
    h.hud.start();
    h.ui.advance(199);
    EXPECT_TRUE(h.window.events.empty());
    h.ui.advance(1);  // first check at 200 ms: game not in front, stays hidden
    EXPECT_FALSE(h.hud.visible);

    h.game_front = true;
    h.ui.advance(160);
    EXPECT_TRUE(h.hud.visible);
    EXPECT_EQ(h.window.events.back(), "show 1300,24");  // top-right default when none stored

    h.ui.advance(160 * 5);  // still in front: no repeated show
    EXPECT_EQ(h.window.events.size(), 1u);

    h.game_front = false;
    h.ui.advance(160);
    EXPECT_FALSE(h.hud.visible);
    EXPECT_EQ(h.window.events.back(), "hide");
    EXPECT_EQ(h.ui.pending_scheduled(), 1u);  // the loop keeps its rhythm
}

// While the live refresh feeds the shown HUD, every second update runs the focus check and the
// check's timer never fires (no wake-up of its own); when the updates stop, the timer takes over.
TEST(HudController, FocusCheckRidesOnTheLiveRefreshWithTheTimerAsBackstop) {
    ManualDispatcher ui;
    FakeWindow window;
    bool front = true;
    int checks = 0;
    HudController hud(ui, window, HudHooks{[&] { ++checks; return front; }, [] {}}, 900);
    hud.update_data(HudData{});  // before start(): no check
    hud.start();
    EXPECT_EQ(ui.advance(200), 1);
    ASSERT_EQ(checks, 1);
    ASSERT_TRUE(hud.visible);

    int timer_runs = 0;
    for (int i = 0; i < 20; ++i) {  // 1.6 s of updates every 80 ms
        hud.update_data(HudData{});
        timer_runs += ui.advance(80);
    }
    EXPECT_EQ(checks, 1 + 10);
    EXPECT_EQ(timer_runs, 0);
    EXPECT_EQ(ui.pending_scheduled(), 1u);  // the one pending run, no stale ones

    front = false;  // the game gone: the HUD hides, the updates stop, the timer checks again
    hud.update_data(HudData{});
    hud.update_data(HudData{});
    EXPECT_EQ(checks, 1 + 11);
    EXPECT_FALSE(hud.visible);
    EXPECT_EQ(ui.advance(239), 0);
    EXPECT_EQ(ui.advance(1), 1);
    EXPECT_EQ(ui.advance(160), 1);
    EXPECT_EQ(checks, 1 + 13);
}

TEST(HudController, FocusCheckSurvivesAFailingForegroundTest) {
    ManualDispatcher ui;
    FakeWindow window;
    int calls = 0;
    HudController hud(ui, window, HudHooks{[&]() -> bool {
                          ++calls;
                          throw std::runtime_error("x");
                      }, [] {}}, 900);
    hud.start();
    ui.advance(200 + 160 * 3);
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(hud.visible);
}

TEST(HudController, StoredPositionAndTheReplacementRule) {
    struct Case {
        std::optional<int> x;
        int y;
        const char* shown;
    };
    const Case cases[] = {
        {700, 300, "show 700,300"},
        {30, 300, "show 1300,24"},    // x at most 50: top-right default, y too
        {50, 300, "show 1300,24"},
        {1414, 300, "show 1300,24"},  // the old default of an earlier version
        {std::nullopt, 300, "show 1300,24"},
    };
    for (const auto& c : cases) {
        Hud h(c.x, c.y);
        h.hud.show();
        EXPECT_EQ(h.window.events.back(), c.shown);
    }
    Hud off(700, 300);
    off.hud.enabled = false;
    off.hud.show();
    EXPECT_TRUE(off.window.events.empty());
}

TEST(HudController, ToggleOnTheDesktopPreviewsForFourSeconds) {
    Hud h(700, 100);
    h.hud.enabled = false;
    EXPECT_TRUE(h.hud.toggle());
    EXPECT_TRUE(h.hud.visible);
    EXPECT_TRUE(h.hud.is_previewing);
    h.ui.advance(3999);
    EXPECT_TRUE(h.hud.visible);
    h.ui.advance(1);
    EXPECT_FALSE(h.hud.visible);
    EXPECT_FALSE(h.hud.is_previewing);

    // A second preview restarts the four seconds; the first one's end does nothing.
    h.hud.trigger_preview();
    h.ui.advance(2000);
    h.hud.trigger_preview();
    h.ui.advance(2500);
    EXPECT_TRUE(h.hud.visible);
    h.ui.advance(1500);
    EXPECT_FALSE(h.hud.visible);
}

TEST(HudController, ToggleOffDuringPreviewHidesAtOnceAndStaysHidden) {
    Hud h(700, 100);
    h.hud.start();
    h.hud.enabled = false;
    h.hud.toggle();
    h.ui.advance(1000);
    EXPECT_FALSE(h.hud.toggle());
    EXPECT_FALSE(h.hud.visible);
    h.game_front = true;  // even with the game in front, a switched-off HUD never shows
    h.ui.advance(10000);
    EXPECT_FALSE(h.hud.visible);
    EXPECT_FALSE(h.window.shown);
}

TEST(HudController, PreviewEndKeepsTheHudWhenTheGameIsInFront) {
    Hud h(700, 100);
    h.hud.start();
    h.hud.trigger_preview();
    h.game_front = true;
    h.ui.advance(4000);
    EXPECT_TRUE(h.hud.visible);
    EXPECT_FALSE(h.hud.is_previewing);
    h.hud.enabled = false;
    h.hud.enabled = true;
    // Toggle with the game in front shows at once, no preview.
    h.hud.enabled = false;
    EXPECT_TRUE(h.hud.toggle());
    EXPECT_FALSE(h.hud.is_previewing);
    EXPECT_TRUE(h.hud.visible);
}

TEST(HudController, DragMovesClampsAndSavesOnRelease) {
    Hud h(700, 100);
    h.hud.show();
    h.hud.drag_press({10, 5});
    EXPECT_EQ(h.hud.drag_move({700, 100}, {60, 25}), (HudPoint{750, 120}));
    EXPECT_EQ(h.window.events.back(), "move 750,120");
    EXPECT_EQ(h.hud.drag_move({750, 120}, {-900, -500}), (HudPoint{0, 0}));
    EXPECT_EQ(h.saves, 0);
    h.hud.drag_move({0, 0}, {40, 5});
    h.hud.drag_release();
    EXPECT_EQ(h.saves, 1);
    EXPECT_EQ(h.hud.pos_x, 30);
    // The drag to x = 30 is kept, but the next show puts the HUD at the default.
    h.hud.hide();
    h.hud.show();
    EXPECT_EQ(h.window.events.back(), "show 1300,24");
    EXPECT_EQ(h.hud.pos_x, 1300);
    EXPECT_EQ(h.hud.pos_y, 24);
}

TEST(HudController, UpdateDataAppliesTheComputedView) {
    Hud h;
    HudData d;
    d.is_logged_in = true;
    d.username = "ana";
    d.points = 0;
    h.hud.update_data(d);
    EXPECT_EQ(h.window.last_view, compute_hud_view(d));
    EXPECT_EQ(h.window.last_view.points_text, "PERMIS SUSPENDAT");

    // A refresh that shows the same (80.3 and 80.9 km/h both show 80) leaves the window alone.
    d.speed = 80.3;
    h.hud.update_data(d);
    d.speed = 80.9;
    h.hud.update_data(d);
    EXPECT_EQ(h.window.applies, 2);
    d.speed = 81.0;
    h.hud.update_data(d);
    EXPECT_EQ(h.window.applies, 3);
    EXPECT_EQ(h.window.last_view, compute_hud_view(d));
}
