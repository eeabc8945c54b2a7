// The tracker's main window: the login screen and the app screen (top bar, sidebar, stage
// with six views), and the event log shown in two boxes. Each screen and view is its own
// unit owning its widgets under the names the rest of the tracker uses; every button calls an
// operation of WindowActions that the application object overrides, so the window holds
// layout and navigation only and no tracker logic.
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/dashboard_view.h"
#include "ui/drivers_view.h"
#include "ui/live_values.h"
#include "ui/logbook_view.h"
#include "ui/login_screen.h"
#include "ui/settings_view.h"
#include "ui/shift_view.h"
#include "ui/sidebar.h"
#include "ui/top_bar.h"
#include "ui/truck_view.h"
#include "ui/window_actions.h"

class QFrame;
class QStackedLayout;

namespace calvora::tracker::ui {

class TrackerWindow : public QWidget, public WindowActions {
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
    // fed separately). Returns the truck name to remember as the last one seen. While the
    // window is minimised only the route progress (read by other threads) follows; the boxes
    // and the dial take the latest values in one refresh when the window comes back.
    std::string apply_live_refresh(const LiveRefresh& v, const std::string& last_truck_name);
    void show_gauge(double speed_kmh, const std::string& gear);

    // A job was written to the logbook (UI thread): the logbook follows when it is in view.
    void on_history_written();

    // Online drivers view and its navigation text.
    void render_online_drivers(const DriversRender& render);

    // The route progress bar and the shared copy other threads read instead of the widget.
    void set_route_progress(double fraction);
    double route_progress() const { return m_route_progress.load(); }

    // Values the screens are built from (set before build_ui_layout).
    QString version = QStringLiteral("7.5.1");
    QString stored_username;
    QString stored_password;
    QString stored_server_url;

    // The screens and views, made by build_ui_layout.
    QFrame* app_view = nullptr;
    QFrame* stage = nullptr;
    std::unique_ptr<TopBar> top_bar;
    std::unique_ptr<Sidebar> sidebar;
    std::unique_ptr<LoginScreen> login_screen;
    std::unique_ptr<DashboardView> dashboard;
    std::unique_ptr<DriversView> drivers_view;
    std::unique_ptr<TruckView> truck_view;
    std::unique_ptr<ShiftView> shift_view;
    std::unique_ptr<SettingsView> settings_view;
    std::unique_ptr<LogbookView> logbook_view;

protected:
    void changeEvent(QEvent* event) override;

private:
    void catch_up_live_values();
    void append_log_entry(const QString& entry);
    void flush_log_entries();

    QStackedLayout* m_screens = nullptr;
    QStackedLayout* m_stage_layout = nullptr;
    std::vector<std::pair<std::string, QFrame*>> m_views;
    std::string m_current_view;
    std::atomic<double> m_route_progress{0.0};
    // Live values that came while the window was minimised, shown when it comes back.
    std::optional<std::pair<LiveRefresh, std::string>> m_unseen_live;  // values, truck name
    std::optional<std::pair<double, std::string>> m_unseen_gauge;      // speed, gear
    // Log entries not shown yet, in call order; whoever shows them takes them all.
    std::mutex m_log_mutex;
    std::vector<QString> m_log_pending;
};

}  // namespace calvora::tracker::ui
