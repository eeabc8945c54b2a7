// The tracker's main window: login screen, app screen (top bar, sidebar, stage with five
// views) and the two event-log boxes. Widgets are public attributes under the names the rest
// of the tracker uses; every button calls a virtual operation that the application object
// overrides, so this class holds layout only and no tracker logic.
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/drivers_list.h"
#include "ui/speedometer.h"

class QCheckBox;
class QHBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace calvora::tracker::ui {

class RowFitter;

// The values one live refresh shows, taken by the caller (job values under the job lock).
struct LiveRefresh {
    double speed = 0.0;
    std::string gear = "N";
    double fuel = 0.0, fuel_cap = 0.0, damage = 0.0, rpm = 0.0;
    double wear[6] = {0, 0, 0, 0, 0, 0};  // engine, transmission, cabin, chassis, wheels, trailer
    bool has_active_job = false;
    std::optional<double> total_km;      // job "distance"; nullopt when it is not a number
    std::optional<double> remaining_km;  // remaining_route_km
    std::string job_truck;               // job "truck", empty when missing
    double max_speed_reached = 0.0;
    bool is_disqualified_for_speed = false;
};

// One render of the drivers view: header texts and the cards (or, with none, the message).
struct DriversRender {
    QString badge_text;     // online_count_badge
    QString nav_text;       // tab_drivers_btn
    QString subtitle_text;  // drivers_status_subtitle
    std::vector<DriverCard> cards;
    QString empty_message;
};

class TrackerWindow : public QWidget {
public:
    explicit TrackerWindow(QWidget* parent = nullptr);
    ~TrackerWindow() override;

    // Layout and navigation.
    void build_ui_layout();
    void switch_view(const std::string& name);
    void show_login_screen();
    void show_app_screen();
    std::string current_view() const { return m_current_view; }
    bool login_screen_shown() const;

    // Event log: any thread. The timestamp is taken at the call; entries from other threads
    // reach the boxes through the UI thread in call order.
    void log(const std::string& text);

    // The dashboard boxes, route progress and truck view of one live refresh (the gauge is
    // fed separately). Returns the truck name to remember as the last one seen.
    std::string apply_live_refresh(const LiveRefresh& v, const std::string& last_truck_name);

    // Online drivers view.
    void render_online_drivers(const DriversRender& render);

    // The route progress bar and the shared copy other threads read instead of the widget.
    void set_route_progress(double fraction);
    double route_progress() const { return m_route_progress.load(); }

    // Show or hide the password characters, from the show box.
    void toggle_login_password_visibility();

    // Operations behind the buttons; the application object wires them.
    virtual void toggle_overlay() {}
    virtual void toggle_cabphone() {}
    virtual void play_warning_sound(bool /*over_limit*/) {}
    virtual void check_for_updates(bool /*silent*/) {}
    virtual void manual_install_plugin() {}
    virtual void open_website() {}
    virtual void do_login(bool /*auto_resume_tracking*/) {}
    virtual void do_logout() {}
    virtual void fetch_online_drivers_list() {}
    virtual void save_settings_from_view() {}

    // Values the views are built from (set before build_ui_layout).
    QString version = QStringLiteral("7.5.1");
    QString stored_username;
    QString stored_password;
    QString stored_server_url;

    // Screens.
    QFrame* app_view = nullptr;
    QFrame* login_view = nullptr;
    // Top bar.
    QPushButton* btn_overlay_toggle = nullptr;
    QPushButton* btn_phone_toggle = nullptr;
    QFrame* conn_capsule = nullptr;
    QLabel* conn_lbl = nullptr;
    // Sidebar.
    QFrame* sidebar_profile = nullptr;
    QFrame* av_box = nullptr;
    QLabel* lbl_profile_av = nullptr;
    QLabel* lbl_sidebar_user = nullptr;
    QLabel* lbl_sidebar_rank = nullptr;
    QPushButton* tab_dash_btn = nullptr;
    QPushButton* tab_drivers_btn = nullptr;
    QPushButton* tab_truck_btn = nullptr;
    QPushButton* tab_shift_btn = nullptr;
    QPushButton* tab_settings_btn = nullptr;
    QPushButton* sound_btn = nullptr;
    QPushButton* update_nav_btn = nullptr;
    QPushButton* plugin_nav_btn = nullptr;
    QPushButton* web_nav_btn = nullptr;
    // Stage and views.
    QFrame* stage = nullptr;
    QFrame* view_dash = nullptr;
    QFrame* view_drivers = nullptr;
    QFrame* view_truck = nullptr;
    QFrame* view_shift = nullptr;
    QFrame* view_settings = nullptr;
    // Log boxes.
    QPlainTextEdit* console = nullptr;
    QPlainTextEdit* shift_console = nullptr;
    // Login screen (each field and the button under both names).
    QLineEdit* login_user_in = nullptr;
    QLineEdit* login_pass_in = nullptr;
    QLineEdit* user_in = nullptr;
    QLineEdit* pass_in = nullptr;
    QCheckBox* chk_remember_me = nullptr;
    QCheckBox* chk_show_pass = nullptr;
    QLabel* login_msg_lbl = nullptr;
    QPushButton* btn_login_submit = nullptr;
    QPushButton* btn_auth = nullptr;
    QPushButton* login_plugin_btn = nullptr;
    QPushButton* login_update_btn = nullptr;
    QPushButton* login_portal_btn = nullptr;
    // Dashboard.
    QFrame* auth_banner = nullptr;
    QLabel* lbl_dash_dot = nullptr;
    QLabel* lbl_active_driver = nullptr;
    QLabel* lbl_dash_code = nullptr;
    QLabel* lbl_dash_sdk = nullptr;
    QFrame* dash_mode_pill = nullptr;
    QLabel* lbl_dash_mode_icon = nullptr;
    QLabel* lbl_dash_mode_text = nullptr;
    QFrame* dash_pts_pill = nullptr;
    QLabel* lbl_dash_pts_dot = nullptr;
    QLabel* lbl_dash_points = nullptr;
    QLabel* driver_status_lbl = nullptr;
    QPushButton* btn_logout = nullptr;
    RealisticTruckSpeedometer* arc_gauge = nullptr;
    QLabel* lbl_truck_name = nullptr;
    QLabel* lbl_dmg = nullptr;
    QLabel* lbl_max_speed = nullptr;
    QLabel* lbl_fuel = nullptr;
    QLabel* badge_market = nullptr;
    QLabel* lbl_route_path = nullptr;
    QLabel* lbl_cargo_meta = nullptr;
    QFrame* alert_disqualified_banner = nullptr;
    QLabel* lbl_speed_alert_title = nullptr;
    QLabel* lbl_speed_alert_text = nullptr;
    QProgressBar* progress_route = nullptr;
    // Truck view.
    QLabel* diag_engine = nullptr;
    QLabel* diag_trans = nullptr;
    QLabel* diag_cabin = nullptr;
    QLabel* diag_chassis = nullptr;
    QLabel* diag_wheels = nullptr;
    QLabel* diag_trailer = nullptr;
    QLabel* diag_rpm_lbl = nullptr;
    QLabel* diag_fuel_lbl = nullptr;
    // Shift view.
    QLabel* lbl_shift_timer = nullptr;
    QLabel* lbl_shift_km = nullptr;
    // Settings view.
    QLineEdit* settings_api_in = nullptr;
    QPushButton* settings_save_btn = nullptr;
    // Delivered jobs waiting for another backend address (hidden while there are none).
    QLabel* lbl_waiting_jobs = nullptr;
    QPushButton* settings_logout_btn = nullptr;
    // Drivers view.
    QLabel* drivers_status_subtitle = nullptr;
    QLabel* online_count_badge = nullptr;
    QPushButton* drivers_refresh_btn = nullptr;
    DriversListView* drivers_scroll = nullptr;  // the cards; shown in place of the label below
    QLabel* empty_drivers_lbl = nullptr;

    // Shows or hides the disqualification banner in its place in the mission card.
    void set_disqualified_banner(bool shown);

protected:
    void build_dashboard_view();
    void build_drivers_view();
    void build_truck_view();
    void build_shift_view();
    void build_settings_view();
    void build_login_screen();
    QLabel* create_diag_row(QWidget* parent, QVBoxLayout* into, const QString& label_text,
                            const QString& val_text);

private:
    void build_top_bar(QVBoxLayout* app_layout);
    void build_sidebar(QHBoxLayout* body);
    void append_log_entry(const QString& entry);
    void flush_log_entries();
    QPushButton* nav_button(const QString& text, const std::string& key);
    QFrame* view_panel(QFrame* view, const QString& title, QVBoxLayout** inner);

    RowFitter* m_top_bar_fitter = nullptr;
    RowFitter* m_header_fitter = nullptr;
    QStackedLayout* m_screens = nullptr;
    QStackedLayout* m_stage_layout = nullptr;
    QStackedLayout* m_drivers_stack = nullptr;  // the message label or the cards
    std::vector<std::pair<std::string, QPushButton*>> m_nav;
    std::vector<std::pair<std::string, QFrame*>> m_views;
    std::string m_current_view;
    std::atomic<double> m_route_progress{0.0};
    // Log entries not shown yet, in call order; whoever shows them takes them all.
    std::mutex m_log_mutex;
    std::vector<QString> m_log_pending;
};

// The look of a navigation button in its active or inactive state.
void style_nav_button(QPushButton* b, bool active);
bool nav_button_active(const QPushButton* b);

// Settings address as the save button stores it: trimmed, every trailing "/" removed.
QString normalise_api_address(const QString& typed);

}  // namespace calvora::tracker::ui
