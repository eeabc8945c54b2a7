// The window side of the logic subsystems' view interfaces: each method puts the texts and
// colours it is handed onto the named widgets of the tracker window, deciding nothing.
#pragma once

#include <functional>

#include "backend/backend_view.h"
#include "backend/online_drivers.h"
#include "overlay/companion_control.h"
#include "tracking/tracking_view.h"
#include "ui/tracker_window.h"

namespace calvora::tracker::app {

// Restore, raise, keep on top for a while, take the focus; failures ignored.
void bring_window_to_front(QWidget* w, int topmost_ms);

// Serves sign-in, licence, sidebar and closed jobs. The short methods pass straight to the window,
// which owns the screen switching and the progress bar; the others set widgets in
// window_views.cpp.
class WindowBackendView final : public backend::BackendView {
public:
    explicit WindowBackendView(ui::TrackerWindow& w) : m_w(w) {}
    void set_login_message(const std::string& text, const std::string& colour) override;
    void set_login_button(const backend::ButtonLook& look) override;
    void clear_login_fields() override;
    void set_logout_button(const backend::ButtonLook& look) override;
    void show_app_screen() override { m_w.show_app_screen(); }
    void show_login_screen() override { m_w.show_login_screen(); }
    void set_active_driver(const std::string& text) override;
    void set_connection(const std::string& text, const std::string& colour,
                        const std::optional<std::string>& capsule_border) override;
    void show_licence(const backend::LicenceDisplay& d) override;
    void set_driver_status(const std::string& text, const std::string& colour) override;
    void set_sidebar(const std::string& user, const std::string& rank, const std::string& avatar) override;
    // Stays on top for 800 ms, unless an earlier call still has the window on top, in which case
    // that call's end applies.
    void bring_to_front() override { bring_window_to_front(&m_w, 800); }
    void set_route_progress(double value) override { m_w.set_route_progress(value); }
    void show_job_closed(const backend::JobClosedLook& look) override;
    void set_waiting_jobs(const std::string& text) override;

private:
    // Held by reference, so the window must outlive the view. CalvoraGamingApp is itself a
    // TrackerWindow and keeps its views as members, which are destroyed before their base class
    // part.
    ui::TrackerWindow& m_w;
};

// Serves the running job and the telemetry link. It shares the connection capsule, mode pill,
// route and cargo lines, badge and progress bar with WindowBackendView; nothing merges the two, so
// the later call stays on screen.
class WindowTrackingView final : public tracking::TrackingView {
public:
    // `hud_visible` shows or hides the HUD window (the overlay's controller owns it).
    WindowTrackingView(ui::TrackerWindow& w, std::function<void(bool)> hud_visible)
        : m_w(w), m_hud_visible(std::move(hud_visible)) {}
    void set_route_line(const std::string& text, const std::optional<std::string>& color) override;
    void set_cargo_line(const std::string& text, const std::optional<std::string>& color) override;
    void set_market_badge(const std::string& text, const std::string& background, const std::string& foreground) override;
    // Reaches the same progress bar as the backend view's method and show_job_closed.
    void set_route_progress(double fraction) override { m_w.set_route_progress(fraction); }
    void set_max_speed_label(const std::string& text, const std::string& color) override;
    void set_disqualified_banner(const tracking::BannerChange& change) override;
    void set_shift_timer(const std::string& text) override;
    // Here the capsule border is required, while the backend view's set_connection may leave it
    // out.
    void set_connection_state(const std::string& text, const std::string& color, const std::string& capsule_border) override;
    void set_link_state(bool telemetry_connected) override;
    void set_mode_pill(const std::string& background, const std::string& border, const std::string& icon,
                       const std::string& text, const std::string& text_color) override;
    void set_gauge(double speed_kmh, const std::string& gear) override;
    void set_hud_visible(bool visible) override;
    void set_hud_button(const std::string& text, const std::string& background, const std::string& foreground) override;

private:
    ui::TrackerWindow& m_w;
    // May be empty; set_hud_visible then does nothing. Whatever it captures must stay valid for as
    // long as the view can be called.
    std::function<void(bool)> m_hud_visible;
};

// Paints the phone and HUD buttons in the top bar. It changes only their look and does not show or
// hide the overlays themselves.
class WindowOverlayButtons final : public overlay::OverlayButtonsView {
public:
    explicit WindowOverlayButtons(ui::TrackerWindow& w) : m_w(w) {}
    void set_phone_button(const overlay::ButtonLook& look) override;
    void set_hud_button(const overlay::ButtonLook& look) override;

private:
    ui::TrackerWindow& m_w;
};

// Hands the whole driver list to the window in one call, badge, headings, empty message and cards
// together, so each render carries the complete list and not a change to it.
class WindowDriversView final : public backend::OnlineDriversView {
public:
    explicit WindowDriversView(ui::TrackerWindow& w) : m_w(w) {}
    void render_online_drivers(const backend::OnlineDriversRender& render) override;

private:
    ui::TrackerWindow& m_w;
};

}  // namespace calvora::tracker::app
