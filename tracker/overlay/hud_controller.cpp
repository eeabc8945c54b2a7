// HUD visibility, preview, toggle and drag rules.
#include "overlay/hud_controller.h"

#include <algorithm>

namespace calvora::tracker::overlay {

// An absent y falls back to the default at once, while an absent x stays empty until show()
// settles the position. The timers are created here but do not run until something starts them.
HudController::HudController(platform::Dispatcher& ui, HudWindow& window, HudHooks hooks,
                             std::optional<int> x, std::optional<int> y)
    : pos_x(x), pos_y(y.value_or(HUD_DEFAULT_Y)), m_ui(ui), m_window(window),
      m_hooks(std::move(hooks)),
      // The timers are members: gone with the controller, their runs never outlive it.
      m_check_timer(m_ui.timer([this] { check_focus_loop(); })),
      m_preview_end(m_ui.timer([this] { end_preview(); })) {}

HudController::~HudController() = default;

void HudController::start() {
    m_checking = true;
    m_check_timer->start(HUD_FIRST_CHECK_MS);
}

// A missing hook or one that throws counts as the game not being in front, so the HUD hides rather
// than stays over other windows.
bool HudController::game_foreground() {
    try {
        return m_hooks.is_game_foreground && m_hooks.is_game_foreground();
    } catch (...) {
        return false;
    }
}

// A preview suspends the check, otherwise the next run would hide a HUD shown outside the game.
void HudController::check_focus_once() {
    if (!enabled || is_previewing) return;
    const bool front = game_foreground();
    if (front && !visible) show();
    else if (!front && visible) hide();
}

void HudController::check_focus_loop() { checked_focus(HUD_FOCUS_CHECK_MS); }

// Shared by the timer and update_data. Resetting the count first means that a check from either
// source starts a new round of updates.
void HudController::checked_focus(int next_check_ms) {
    m_updates_since_check = 0;
    try {
        check_focus_once();
    } catch (...) {
        // The rhythm of the check survives any failure.
    }
    m_check_timer->start(next_check_ms);
}

void HudController::show() {
    if (!enabled) return;
    if (needs_default_position(pos_x)) {
        // Both coordinates are replaced, including a stored y, and reported to the owner.
        const HudPoint p = m_window.default_position();
        pos_x = p.x;
        pos_y = p.y;
        if (m_hooks.position_changed) m_hooks.position_changed(p.x, p.y);
    }
    m_window.show_at(*pos_x, pos_y);
    // Set after the window call: if that throws, the next focus check still sees a hidden HUD and
    // tries again.
    visible = true;
}

void HudController::hide() {
    m_window.hide_window();
    visible = false;
}

// Switching on outside the game gives a short preview, so the user sees a result there too.
bool HudController::toggle() {
    enabled = !enabled;
    if (!enabled) {
        hide();
        return false;
    }
    if (game_foreground()) {
        show();
    } else {
        trigger_preview(HUD_PREVIEW_SECONDS);
    }
    return true;
}

void HudController::trigger_preview(int seconds) {
    // Set before show() so that the focus check leaves the window alone until end_preview.
    is_previewing = true;
    show();
    m_preview_end->start(seconds * 1000);  // a newer preview replaces the pending end of an older one
}

void HudController::end_preview() {
    is_previewing = false;
    if (!game_foreground()) hide();
}

void HudController::update_data(const HudData& data) {
    HudView view = compute_hud_view(data);
    if (view != m_applied) {
        m_window.apply(view);
        // Stored only after apply returns, so a view whose apply threw is tried again at the next
        // update.
        m_applied = std::move(view);
    }
    if (m_checking && ++m_updates_since_check >= HUD_CHECK_EVERY_UPDATES) checked_focus(HUD_CHECK_BACKSTOP_MS);
}

void HudController::drag_press(HudPoint local) { m_drag_start = local; }

HudPoint HudController::drag_move(HudPoint window_pos, HudPoint local) {
    // Pressed at local x 10 with the window at 100, a pointer now at local 25 moves the window to
    // 115. Only the left and top edges are limited, to 0.
    const HudPoint p{std::max(0, window_pos.x + (local.x - m_drag_start.x)),
                     std::max(0, window_pos.y + (local.y - m_drag_start.y))};
    pos_x = p.x;
    pos_y = p.y;
    if (m_hooks.position_changed) m_hooks.position_changed(p.x, p.y);
    m_window.move_to(p.x, p.y);
    return p;
}

void HudController::drag_release() {
    try {
        if (m_hooks.save_config) m_hooks.save_config();
    } catch (...) {
        // A failed save keeps the position in memory; the next save stores it.
    }
}

}  // namespace calvora::tracker::overlay
