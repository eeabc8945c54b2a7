// The dashboard: header band with the driver and licence, the speed dial, the four live
// boxes, the mission card with the route progress, and the event log.
#pragma once

#include <string>

#include "ui/live_values.h"
#include "ui/speedometer.h"
#include "ui/window_actions.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace calvora::tracker::ui {

class RowFitter;

class DashboardView {
public:
    DashboardView(QWidget* parent, WindowActions& actions);

    // The bar's position for a fraction already checked to lie in [0, 1].
    void show_route_progress(double fraction);
    // The four live boxes of one refresh, with the truck name chosen by the caller.
    void show_live(const LiveRefresh& v, const std::string& truck_name);
    // Shows or hides the disqualification banner in its place in the mission card.
    void set_disqualified_banner(bool shown);

    QFrame* view_dash = nullptr;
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
    QPlainTextEdit* console = nullptr;

private:
    RowFitter* m_fitter = nullptr;
};

}  // namespace calvora::tracker::ui
