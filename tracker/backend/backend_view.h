// The widget side of the backend exchanges: one method per visible effect, with every text
// and colour already decided. Called on the UI thread only. The tracker window implements
// it; tests record the calls.
#pragma once

#include <optional>
#include <string>

#include "backend/licence_display.h"

namespace calvora::tracker::backend {

struct ButtonLook {
    std::optional<std::string> text;        // unset: keep the current text
    bool enabled = true;
    std::optional<std::string> background;  // unset: keep the current colour
    std::optional<std::string> foreground;
};

// The dashboard's job lines after a finished job (success or rejection).
struct JobClosedLook {
    std::string max_speed_text, max_speed_colour;  // lbl_max_speed (when it exists)
    std::string route_text, route_colour;          // lbl_route_path
    std::string cargo_text, cargo_colour;          // lbl_cargo_meta
    std::string badge_text, badge_background, badge_colour;  // badge_market
    double progress = 0.0;                         // progress_route
};

class BackendView {
public:
    virtual ~BackendView() = default;

    // Login screen: login_msg_lbl, the sign-in button (btn_login_submit / btn_auth), user_in + pass_in.
    virtual void set_login_message(const std::string& text, const std::string& colour) = 0;
    virtual void set_login_button(const ButtonLook& look) = 0;
    virtual void clear_login_fields() = 0;
    // btn_logout
    virtual void set_logout_button(const ButtonLook& look) = 0;

    virtual void show_app_screen() = 0;
    virtual void show_login_screen() = 0;
    // lbl_active_driver
    virtual void set_active_driver(const std::string& text) = 0;

    // conn_lbl, and the conn_capsule border when given.
    virtual void set_connection(const std::string& text, const std::string& colour,
                                const std::optional<std::string>& capsule_border) = 0;
    // Everything update_driver_points_ui shows (connection, mode and points pills, licence
    // code, SDK dot, licence status, sidebar).
    virtual void show_licence(const LicenceDisplay& display) = 0;
    // driver_status_lbl alone.
    virtual void set_driver_status(const std::string& text, const std::string& colour) = 0;
    // lbl_sidebar_user, lbl_sidebar_rank, lbl_profile_av alone.
    virtual void set_sidebar(const std::string& user, const std::string& rank,
                             const std::string& avatar) = 0;

    // Restore if minimised, raise, topmost (off again after 800 ms), focus; failures ignored.
    virtual void bring_to_front() = 0;

    // The settings view's line on delivered jobs waiting for another backend address; an
    // empty text hides it.
    virtual void set_waiting_jobs(const std::string& text) { (void)text; }

    // progress_route
    virtual void set_route_progress(double value) = 0;
    virtual void show_job_closed(const JobClosedLook& look) = 0;
};

}  // namespace calvora::tracker::backend
