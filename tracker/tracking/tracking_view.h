// The widget changes of job tracking, as values. The tracker window implements this on the
// Qt side; every method is called on the UI thread with final texts and colours.
#pragma once

#include <optional>
#include <string>

namespace calvora::tracker::tracking {

// Dashboard banner `alert_disqualified_banner` with `lbl_speed_alert_title` and
// `lbl_speed_alert_text`. When shown it spans the card's width with margins 14 left and
// right, 0 above and 8 below, just above the route progress bar. Absent texts stay as they are.
struct BannerChange {
    bool visible = false;
    std::optional<std::string> title;
    std::optional<std::string> text;
};

class TrackingView {
public:
    virtual ~TrackingView() = default;

    // Dashboard mission card. An absent colour leaves the label's colour as it is.
    virtual void set_route_line(const std::string& text, const std::optional<std::string>& color) = 0;  // lbl_route_path
    virtual void set_cargo_line(const std::string& text, const std::optional<std::string>& color) = 0;  // lbl_cargo_meta
    virtual void set_market_badge(const std::string& text, const std::string& background,
                                  const std::string& foreground) = 0;  // badge_market
    virtual void set_route_progress(double fraction) = 0;               // progress_route, 0..1
    virtual void set_max_speed_label(const std::string& text, const std::string& color) = 0;  // lbl_max_speed
    virtual void set_disqualified_banner(const BannerChange& change) = 0;

    // Shift view driving clock `lbl_shift_timer`.
    virtual void set_shift_timer(const std::string& text) = 0;

    // Header: `conn_lbl` text and colour, `conn_capsule` border colour.
    virtual void set_connection_state(const std::string& text, const std::string& color,
                                      const std::string& capsule_border) = 0;
    // Dashboard mode pill `dash_mode_pill` (background, border), its icon `lbl_dash_mode_icon`
    // and its text `lbl_dash_mode_text` (text, colour). Skipped when the pill is not built.
    virtual void set_mode_pill(const std::string& background, const std::string& border, const std::string& icon,
                               const std::string& text, const std::string& text_color) = 0;
    // Dashboard header link state: `lbl_dash_dot` and `lbl_dash_sdk`.
    virtual void set_link_state(bool telemetry_connected) = 0;
    // Speedometer gauge.
    virtual void set_gauge(double speed_kmh, const std::string& gear) = 0;
    // HUD overlay window (it shows only while its own enabled flag is set).
    virtual void set_hud_visible(bool visible) = 0;
    // `btn_overlay_toggle`: text, background, text colour. Skipped when the button is not built.
    virtual void set_hud_button(const std::string& text, const std::string& background,
                                const std::string& foreground) = 0;
};

}  // namespace calvora::tracker::tracking
