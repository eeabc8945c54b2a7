// InGameHUDOverlay: the HUD window over the game. A frameless, always-on-top window that the
// window manager does not manage and that never takes the keyboard focus; opacity 0.78; its
// background ("#04070d" in the design) is fully see-through (a translucent window, so only the
// two rounded cards show under a compositor; without one the window is cut to the cards). The
// behaviour lives in HudController; this class is the window it drives.
//
// API (UI thread only; created once by CalvoraGamingApp, never destroyed before the end):
//   InGameHUDOverlay(AppContext& ctx, InGameHudHooks hooks, pos_x, pos_y = 24, QWidget* master)
//       ctx.ui schedules the focus check (first after 200 ms, then every 160 ms) and the
//       preview end; hooks.is_ets2_foreground gets the HUD's own X window id;
//       hooks.save_config runs after a drag. Every position change (a drag step, the default
//       placement at show) is mirrored into ctx.state.overlay_pos_x/overlay_pos_y, which the
//       settings writer stores.
//   show() / hide() / toggle() -> new enabled / trigger_preview(seconds = 4)
//   update_data(HudData)        the five blocks (the HUD feed of hud_feed.h)
//   get_top_right_pos()         the default corner for the current screen
//   enabled() / set_enabled(b)  the setting overlay_enabled is copied in after construction
//   visible(), pos_x(), pos_y() what the live refresh and the settings writer read
//   widget(), window_id(), label(name)   the window, its X id, and a named label (tests)
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "core/app_context.h"
#include "overlay/hud_controller.h"
#include "overlay/hud_view.h"

class QFrame;
class QLabel;
class QScreen;

namespace calvora::tracker::overlay {
class RoundedCard;
}

namespace calvora::tracker::overlay {

struct InGameHudHooks {
    // game::is_ets2_foreground(own window): the HUD itself counts as the game.
    std::function<bool(platform::WindowId own_window)> is_ets2_foreground = [](platform::WindowId) { return false; };
    std::function<void()> save_config = [] {};
};

inline constexpr double HUD_OPACITY = 0.78;

class InGameHUDOverlay final : private HudWindow {
public:
    InGameHUDOverlay(AppContext& ctx, InGameHudHooks hooks, std::optional<int> pos_x,
                     std::optional<int> pos_y = HUD_DEFAULT_Y, QWidget* master = nullptr);
    ~InGameHUDOverlay() override;
    InGameHUDOverlay(const InGameHUDOverlay&) = delete;
    InGameHUDOverlay& operator=(const InGameHUDOverlay&) = delete;

    void show() { m_controller.show(); }
    void hide() { m_controller.hide(); }
    bool toggle() { return m_controller.toggle(); }
    void trigger_preview(int seconds = HUD_PREVIEW_SECONDS) { m_controller.trigger_preview(seconds); }
    void update_data(const HudData& data) { m_controller.update_data(data); }
    HudPoint get_top_right_pos();

    bool enabled() const { return m_controller.enabled; }
    void set_enabled(bool on) { m_controller.enabled = on; }
    bool visible() const { return m_controller.visible; }
    bool is_previewing() const { return m_controller.is_previewing; }
    std::optional<int> pos_x() const { return m_controller.pos_x; }
    int pos_y() const { return m_controller.pos_y; }

    QWidget* widget() const { return m_window; }
    platform::WindowId window_id() const;
    // Labels by name: brand, driver_dot, driver_name, driver_code, link_icon, link, mode_icon,
    // mode_name, points_dot, points, speed, cargo, divider1, route, divider2, remaining.
    QLabel* label(const std::string& name) const;
    // The mode pill's current colours (background, border).
    std::pair<std::string, std::string> mode_pill_colors() const;

private:
    class DragFilter;
    class GeometryWatcher;

    void show_at(int x, int y) override;
    void hide_window() override;
    void move_to(int x, int y) override;
    HudPoint default_position() override;
    void apply(const HudView& view) override;
    void build();
    void settle_layout();
    // Positions kept by the controller (and stored) are physical pixels; the window's are the
    // toolkit's, under the display scale of the HUD's screen.
    QScreen* hud_screen() const;
    double display_scale() const;
    HudPoint to_physical(QPointF logical) const;
    QPoint to_logical(int x, int y) const;
    // Cuts the window to its cards while m_shaped, else makes it whole again.
    void apply_shape();

    QPointer<QWidget> m_window;
    RoundedCard* m_mode_pill = nullptr;
    std::vector<RoundedCard*> m_cards;  // status and route card, children of the window
    bool m_shaped = false;              // no compositing manager at the last show
    DragFilter* m_drag = nullptr;  // owned by the window
    std::map<std::string, QLabel*> m_labels;
    InGameHudHooks m_hooks;
    HudController m_controller;
};

}  // namespace calvora::tracker::overlay
