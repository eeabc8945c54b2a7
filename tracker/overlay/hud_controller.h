// The HUD's behaviour without widgets: when it shows, the focus check, the preview, the
// toggle, the drag and the stored position. InGameHUDOverlay (overlay/qt) drives a real window
// through HudWindow; tests drive a recording fake with a ManualDispatcher.
//
// API (all on the UI thread):
//   HudController(Dispatcher& ui, HudWindow&, HudHooks, pos_x, pos_y = 24)
//   start()                    schedules the first focus check 200 ms later, then every 160 ms
//   show() / hide() / toggle() -> new enabled / trigger_preview(seconds = 4)
//   update_data(HudData)       applies compute_hud_view() to the window when it differs from the
//                              view applied last; while the live refresh
//                              feeds a shown HUD (every 80 ms), every second one runs the focus
//                              check and the check's own timer waits as the backstop
//   drag_press(local) / drag_move(window_pos, local) / drag_release()
//   enabled, visible, is_previewing, pos_x, pos_y: the fields other parts read and set
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "calvora/platform/dispatcher.h"
#include "overlay/hud_view.h"

namespace calvora::tracker::overlay {

// The window side, implemented by the Qt HUD.
class HudWindow {
public:
    virtual ~HudWindow() = default;
    // Show, raise, keep on top and move the top-left corner to (x, y), keeping the size.
    virtual void show_at(int x, int y) = 0;
    virtual void hide_window() = 0;
    virtual void move_to(int x, int y) = 0;
    // Default position for the current screen and content; HUD_FALLBACK_POS when unknown.
    virtual HudPoint default_position() = 0;
    virtual void apply(const HudView& view) = 0;
};

struct HudHooks {
    // is_ets2_foreground with the HUD's own window counting as game (wired by the owner).
    std::function<bool()> is_game_foreground = [] { return false; };
    // The settings save that stores pos_x/pos_y (after a drag).
    std::function<void()> save_config = [] {};
    // pos_x/pos_y changed (default placement at show, or a drag step).
    std::function<void(int x, int y)> position_changed = [](int, int) {};
};

inline constexpr int HUD_FIRST_CHECK_MS = 200;
inline constexpr int HUD_FOCUS_CHECK_MS = 160;
inline constexpr int HUD_PREVIEW_SECONDS = 4;
// The focus check rides on every second data update (the refresh comes every 80 ms); the timer,
// pushed back by each of those checks, runs it only when the updates stop or lag.
inline constexpr int HUD_CHECK_EVERY_UPDATES = 2;
inline constexpr int HUD_CHECK_BACKSTOP_MS = HUD_FOCUS_CHECK_MS * 3 / 2;

class HudController {
public:
    HudController(platform::Dispatcher& ui, HudWindow& window, HudHooks hooks,
                  std::optional<int> pos_x, std::optional<int> pos_y = HUD_DEFAULT_Y);
    ~HudController();
    HudController(const HudController&) = delete;
    HudController& operator=(const HudController&) = delete;

    void start();
    void show();
    void hide();
    bool toggle();
    void trigger_preview(int seconds = HUD_PREVIEW_SECONDS);
    void update_data(const HudData& data);

    void drag_press(HudPoint local);
    // `window_pos` is the window's current top-left corner, `local` the pointer inside the
    // pressed widget. Returns the new corner (also stored and applied).
    HudPoint drag_move(HudPoint window_pos, HudPoint local);
    void drag_release();

    // One run of the focus check (without rescheduling); the loop calls it.
    void check_focus_once();

    bool enabled = true;
    bool visible = false;
    bool is_previewing = false;
    std::optional<int> pos_x;
    int pos_y = HUD_DEFAULT_Y;

private:
    void check_focus_loop();
    // The focus check, then the timer set to run the next one `next_check_ms` later.
    void checked_focus(int next_check_ms);
    void end_preview();
    bool game_foreground();

    platform::Dispatcher& m_ui;
    HudWindow& m_window;
    HudHooks m_hooks;
    std::unique_ptr<platform::Timer> m_check_timer;
    std::unique_ptr<platform::Timer> m_preview_end;
    bool m_checking = false;  // start() ran
    int m_updates_since_check = 0;
    // The window's texts and colours change only through apply: most live refreshes bring the
    // same view (the speed shows whole km/h), and applying it again costs the UI thread for nothing.
    std::optional<HudView> m_applied;
    HudPoint m_drag_start;
};

}  // namespace calvora::tracker::overlay
