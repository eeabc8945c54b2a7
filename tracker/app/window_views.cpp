/*
 * Paints what the backend, tracking and overlay logic hands over onto the widgets of one shared
 * window. The view methods convert the strings to QString and pass them through a few small
 * helpers that skip a missing widget and, for some looks, leave alone what was not given. The
 * sub-views such as dashboard and top_bar must already exist when a view is called. Several views
 * write to the same widgets, so the last call wins. Qt widgets belong to the UI thread, so calls
 * from other threads have to be posted there first.
 */
#include "app/window_views.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include "ui/look.h"

namespace calvora::tracker::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

void label(QLabel* l, const std::string& text, const std::string& colour) {
    if (!l) return;
    ui::set_text_colour(l, q(text), q(colour));
}

// Text, background and foreground change only when the look carries them, but the enabled state is
// written every time. A look meant to change just the text must therefore still carry the right
// enabled value.
void button(QPushButton* b, const backend::ButtonLook& look) {
    if (!b) return;
    if (look.text) ui::set_button_text(b, q(*look.text));
    b->setEnabled(look.enabled);
    if (look.background) {
        ui::set_bg(b, q(*look.background));
        // A new background also takes over as the hover colour, so the change stays visible.
        ui::set_hover(b, q(*look.background));
    }
    if (look.foreground) ui::set_fg(b, q(*look.foreground));
}

// The dashboard header's link dot and label, from the sign-in's licence display and from the
// game starting or stopping.
void show_link(ui::TrackerWindow& w, const backend::LinkDisplay& link) {
    // The dot is coloured through its foreground and keeps its text; the label beside it takes
    // both text and colour.
    if (w.dashboard->lbl_dash_dot) ui::set_fg(w.dashboard->lbl_dash_dot, q(link.dot_colour));
    label(w.dashboard->lbl_dash_sdk, link.text, link.colour);
}

// Unlike button(), this takes a complete look: all three values are written each time, while the
// enabled state and the hover colour are not set here.
void overlay_button(QPushButton* b, const std::string& text, const std::string& bg, const std::string& fg) {
    if (!b) return;
    ui::set_button_text(b, q(text));
    ui::set_bg(b, q(bg));
    ui::set_fg(b, q(fg));
}

}  // namespace

void bring_window_to_front(QWidget* w, int topmost_ms) {
    if (!w) return;
    // The field that has the focus inside the window keeps it (the login screen's user name
    // field at start): the driver may already be typing.
    QPointer<QWidget> focus = w->focusWidget();
    w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    // Besides making the window visible, this drops a maximised or full-screen state, so the
    // window comes back at its normal size. It also ensures that the native handle read below
    // exists.
    w->showNormal();
    w->raise();
    // Topmost for a moment, on the native window itself so the toolkit does not replace it.
    QWindow* handle = w->windowHandle();
    // If the flag is already set, no second timer starts and the first one's end stands. With 800
    // ms each, a second call 300 ms after the first leaves the window on top for only another 500
    // ms.
    if (handle && !(handle->flags() & Qt::WindowStaysOnTopHint)) {
        handle->setFlags(handle->flags() | Qt::WindowStaysOnTopHint);
        // The timer is bound to the widget, but the native window can be replaced in the meantime;
        // the guard then turns null and the callback does nothing.
        QPointer<QWindow> guard(handle);
        QTimer::singleShot(topmost_ms, w, [guard] {
            if (guard) guard->setFlags(guard->flags() & ~Qt::WindowStaysOnTopHint);
        });
    }
    // Activation comes before the focus is handed back. The remembered field is held weakly, so if
    // it was deleted meanwhile the window itself gets the focus.
    w->activateWindow();
    (focus ? focus.data() : w)->setFocus(Qt::ActiveWindowFocusReason);
}

// ---- backend ----

void WindowBackendView::set_login_message(const std::string& text, const std::string& colour) {
    label(m_w.login_screen->login_msg_lbl, text, colour);
}

void WindowBackendView::set_login_button(const backend::ButtonLook& look) { button(m_w.login_screen->btn_auth, look); }

// Empties both the user name and the password, so neither stays in the form.
void WindowBackendView::clear_login_fields() {
    if (m_w.login_screen->user_in) m_w.login_screen->user_in->clear();
    if (m_w.login_screen->pass_in) m_w.login_screen->pass_in->clear();
}

void WindowBackendView::set_logout_button(const backend::ButtonLook& look) { button(m_w.dashboard->btn_logout, look); }

void WindowBackendView::set_active_driver(const std::string& text) {
    if (m_w.dashboard->lbl_active_driver) m_w.dashboard->lbl_active_driver->setText(q(text));
}

// Without a capsule border the current one stays, while text and colour are always replaced.
// WindowTrackingView::set_connection_state writes to the same two widgets.
void WindowBackendView::set_connection(const std::string& text, const std::string& colour,
                                       const std::optional<std::string>& capsule_border) {
    label(m_w.top_bar->conn_lbl, text, colour);
    if (capsule_border && m_w.top_bar->conn_capsule) ui::set_border_colour(m_w.top_bar->conn_capsule, q(*capsule_border));
}

// Repaints everything that depends on the licence in one go: connection capsule, mode pill,
// points, code, link, status line and sidebar. Texts set earlier through set_connection,
// set_driver_status or set_sidebar are replaced.
void WindowBackendView::show_licence(const backend::LicenceDisplay& d) {
    set_connection(d.conn_text, d.conn_colour, d.conn_capsule_border);
    if (m_w.dashboard->dash_mode_pill) {
        ui::set_bg(m_w.dashboard->dash_mode_pill, q(d.mode_pill_background));
        ui::set_border_colour(m_w.dashboard->dash_mode_pill, q(d.mode_pill_border));
    }
    if (m_w.dashboard->lbl_dash_mode_icon) m_w.dashboard->lbl_dash_mode_icon->setText(q(d.mode_icon));
    label(m_w.dashboard->lbl_dash_mode_text, d.mode_text, d.mode_text_colour);
    // The points have two looks. With a pill, the dot and the text have colours of their own on
    // the pill's background; without one, both share points_colour and the plain text is used.
    if (m_w.dashboard->dash_pts_pill) {
        ui::set_bg(m_w.dashboard->dash_pts_pill, q(d.points_pill_background));
        ui::set_border_colour(m_w.dashboard->dash_pts_pill, q(d.points_pill_border));
        if (m_w.dashboard->lbl_dash_pts_dot) ui::set_fg(m_w.dashboard->lbl_dash_pts_dot, q(d.points_dot_colour));
        label(m_w.dashboard->lbl_dash_points, d.points_text, d.points_text_colour);
    } else {
        if (m_w.dashboard->lbl_dash_pts_dot) ui::set_fg(m_w.dashboard->lbl_dash_pts_dot, q(d.points_colour));
        label(m_w.dashboard->lbl_dash_points, d.points_plain_text, d.points_colour);
    }
    if (m_w.dashboard->lbl_dash_code) m_w.dashboard->lbl_dash_code->setText(q(d.licence_code));
    show_link(m_w, d.link);
    label(m_w.dashboard->driver_status_lbl, d.status_text, d.status_colour);
    set_sidebar(d.sidebar_user, d.sidebar_rank, d.avatar);
}

// Writes to the same label as the status line of show_licence, so it holds until the next licence
// display.
void WindowBackendView::set_driver_status(const std::string& text, const std::string& colour) {
    label(m_w.dashboard->driver_status_lbl, text, colour);
}

void WindowBackendView::set_sidebar(const std::string& user, const std::string& rank, const std::string& avatar) {
    if (m_w.sidebar->lbl_sidebar_user) m_w.sidebar->lbl_sidebar_user->setText(q(user));
    if (m_w.sidebar->lbl_sidebar_rank) m_w.sidebar->lbl_sidebar_rank->setText(q(rank));
    if (m_w.sidebar->lbl_profile_av) m_w.sidebar->lbl_profile_av->setText(q(avatar));
}

void WindowBackendView::set_waiting_jobs(const std::string& text) {
    if (!m_w.settings_view->lbl_waiting_jobs) return;
    m_w.settings_view->lbl_waiting_jobs->setText(QString::fromStdString(text));
    // An empty text hides the label altogether instead of leaving a blank line; any other text
    // shows it again.
    m_w.settings_view->lbl_waiting_jobs->setVisible(!text.empty());
}

// Replaces the speed, route, cargo and badge texts that WindowTrackingView fills during a job, so
// the next tracking update overwrites this look.
void WindowBackendView::show_job_closed(const backend::JobClosedLook& l) {
    label(m_w.dashboard->lbl_max_speed, l.max_speed_text, l.max_speed_colour);
    label(m_w.dashboard->lbl_route_path, l.route_text, l.route_colour);
    label(m_w.dashboard->lbl_cargo_meta, l.cargo_text, l.cargo_colour);
    if (m_w.dashboard->badge_market) {
        m_w.dashboard->badge_market->setText(q(l.badge_text));
        ui::set_bg(m_w.dashboard->badge_market, q(l.badge_background));
        ui::set_fg(m_w.dashboard->badge_market, q(l.badge_colour));
    }
    // Outside the badge check, so the progress is updated even when the badge is missing.
    m_w.set_route_progress(l.progress);
}

// ---- tracking ----

void WindowTrackingView::set_route_line(const std::string& text, const std::optional<std::string>& color) {
    if (!m_w.dashboard->lbl_route_path) return;
    m_w.dashboard->lbl_route_path->setText(q(text));
    // The colour is optional, which is why label() is not used. After show_job_closed has applied
    // its route_colour, for example, a text without a colour still appears in that colour.
    if (color) ui::set_fg(m_w.dashboard->lbl_route_path, q(*color));
}

void WindowTrackingView::set_cargo_line(const std::string& text, const std::optional<std::string>& color) {
    if (!m_w.dashboard->lbl_cargo_meta) return;
    m_w.dashboard->lbl_cargo_meta->setText(q(text));
    // As with the route line, no colour means the one already on the label stays.
    if (color) ui::set_fg(m_w.dashboard->lbl_cargo_meta, q(*color));
}

void WindowTrackingView::set_market_badge(const std::string& text, const std::string& background,
                                          const std::string& foreground) {
    if (!m_w.dashboard->badge_market) return;
    m_w.dashboard->badge_market->setText(q(text));
    ui::set_bg(m_w.dashboard->badge_market, q(background));
    ui::set_fg(m_w.dashboard->badge_market, q(foreground));
}

void WindowTrackingView::set_max_speed_label(const std::string& text, const std::string& color) {
    label(m_w.dashboard->lbl_max_speed, text, color);
}

// A missing title or text keeps the earlier wording, so a change can carry the visibility alone.
// The visibility comes last so that the banner does not appear with the old wording.
void WindowTrackingView::set_disqualified_banner(const tracking::BannerChange& change) {
    if (change.title && m_w.dashboard->lbl_speed_alert_title) m_w.dashboard->lbl_speed_alert_title->setText(q(*change.title));
    if (change.text && m_w.dashboard->lbl_speed_alert_text) m_w.dashboard->lbl_speed_alert_text->setText(q(*change.text));
    m_w.dashboard->set_disqualified_banner(change.visible);
}

void WindowTrackingView::set_shift_timer(const std::string& text) {
    if (m_w.shift_view->lbl_shift_timer) m_w.shift_view->lbl_shift_timer->setText(q(text));
}

void WindowTrackingView::set_connection_state(const std::string& text, const std::string& color,
                                              const std::string& capsule_border) {
    label(m_w.top_bar->conn_lbl, text, color);
    if (m_w.top_bar->conn_capsule) ui::set_border_colour(m_w.top_bar->conn_capsule, q(capsule_border));
}

void WindowTrackingView::set_mode_pill(const std::string& background, const std::string& border,
                                       const std::string& icon, const std::string& text,
                                       const std::string& text_color) {
    // Without the pill the icon and text are skipped too, whereas show_licence still updates them.
    if (!m_w.dashboard->dash_mode_pill) return;
    ui::set_bg(m_w.dashboard->dash_mode_pill, q(background));
    ui::set_border_colour(m_w.dashboard->dash_mode_pill, q(border));
    if (m_w.dashboard->lbl_dash_mode_icon) m_w.dashboard->lbl_dash_mode_icon->setText(q(icon));
    label(m_w.dashboard->lbl_dash_mode_text, text, text_color);
}

// Turns the flag into a link look and paints it with the helper that show_licence also uses, so
// both sources drive the same dot and label.
void WindowTrackingView::set_link_state(bool telemetry_connected) {
    show_link(m_w, backend::link_display(telemetry_connected));
}

void WindowTrackingView::set_gauge(double speed_kmh, const std::string& gear) {
    if (m_w.dashboard) m_w.show_gauge(speed_kmh, gear);
}

void WindowTrackingView::set_hud_visible(bool visible) {
    // Calling an empty std::function throws, so a view built without the callback ignores the
    // request.
    if (m_hud_visible) m_hud_visible(visible);
}

void WindowTrackingView::set_hud_button(const std::string& text, const std::string& background,
                                        const std::string& foreground) {
    // The same button is painted by WindowOverlayButtons::set_hud_button; whichever call comes
    // last decides its look.
    overlay_button(m_w.top_bar->btn_overlay_toggle, text, background, foreground);
}

// ---- overlay buttons ----

void WindowOverlayButtons::set_phone_button(const overlay::ButtonLook& look) {
    overlay_button(m_w.top_bar->btn_phone_toggle, look.text, look.background, look.text_color);
}

void WindowOverlayButtons::set_hud_button(const overlay::ButtonLook& look) {
    overlay_button(m_w.top_bar->btn_overlay_toggle, look.text, look.background, look.text_color);
}

// ---- online drivers ----

void WindowDriversView::render_online_drivers(const backend::OnlineDriversRender& r) {
    // Copies the result into the window's own type, so the UI code needs no backend types.
    ui::DriversRender render;
    render.badge_text = q(r.badge_text);
    render.nav_text = q(r.nav_text);
    render.subtitle_text = q(r.subtitle_text);
    render.empty_message = q(r.empty_message);
    render.cards.reserve(r.cards.size());
    // The card is filled by position: title, state text, background, colour, border, details. All
    // six are strings, so swapping two would still compile and show up only on screen.
    for (const backend::DriverCard& c : r.cards)
        render.cards.push_back(ui::DriverCard{q(c.title), q(c.state_text), q(c.state_background), q(c.state_colour),
                                              q(c.state_border), q(c.details)});
    m_w.render_online_drivers(render);
}

}  // namespace calvora::tracker::app
