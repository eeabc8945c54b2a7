// The dashboard side of the live refresh: cargo integrity, maximum speed, fuel, truck name,
// route progress and the truck view's diagnostics, as texts and colours.
#include <QEvent>
#include <QLabel>
#include <cmath>

#include "ui/dashboard_view.h"
#include "core/driving_rules.h"
#include "ui/look.h"
#include "ui/tracker_window.h"
#include "ui/truck_view.h"

namespace calvora::tracker::ui {

namespace {

// Rounds, unlike whole() below: 19.96 becomes "20.0".
QString one_decimal(double v) { return QString::number(v, 'f', 1); }
// Whole numbers shown without their fraction are cut towards zero.
QString whole(double v) {
    // Casting NaN or infinity to an integer is undefined, so both show as "0". Finite values lose
    // their fraction: 87.9 gives "87".
    if (!std::isfinite(v)) return QStringLiteral("0");
    return QString::number(static_cast<long long>(std::trunc(v)));
}

}  // namespace

// Returns the truck name to remember, which the caller passes back in as `last_truck_name` to keep
// it between jobs. Route progress is set before the minimised check, so it also moves while the
// window is minimised.
std::string TrackerWindow::apply_live_refresh(const LiveRefresh& v, const std::string& last_truck_name) {
    // Route progress, only while a job runs and both distances are positive numbers.
    if (v.has_active_job && v.total_km && v.remaining_km && *v.total_km > 0 && *v.remaining_km > 0) {
        // A remaining distance above the total counts as nothing driven, and the bar is kept
        // between 5% and 100%. With 800 km in total and 790 left, 10 / 800 = 0.0125 is raised to
        // 0.05.
        const double driven = std::max(0.0, *v.total_km - *v.remaining_km);
        set_route_progress(std::min(1.0, std::max(0.05, driven / *v.total_km)));
    }

    // The job's truck wins, then the remembered one, then a fixed text. That fixed text is only
    // displayed, so `last` stays empty when no truck is known.
    std::string last = last_truck_name;
    if (!v.job_truck.empty()) last = v.job_truck;
    std::string shown = !v.job_truck.empty() ? v.job_truck : (!last.empty() ? last : "Camion Companie");
    if (isMinimized()) {
        // Nobody sees the boxes: keep only the newest values for when the window comes back.
        m_unseen_live.emplace(v, std::move(shown));
        return last;
    }
    // Anything kept from a minimised spell is older than `v`; dropping it stops a later catch-up
    // from painting old values over new ones.
    m_unseen_live.reset();
    dashboard->show_live(v, shown);
    truck_view->show_live(v);
    return last;
}

// Follows the same minimised rule as apply_live_refresh, with its own slot, so either kind of
// value can wait without the other.
void TrackerWindow::show_gauge(double speed_kmh, const std::string& gear) {
    if (isMinimized()) {
        m_unseen_gauge.emplace(speed_kmh, gear);
        return;
    }
    m_unseen_gauge.reset();
    dashboard->arc_gauge->set_speed(speed_kmh, gear);
}

// Each slot is emptied once shown, so a repeated call changes nothing.
void TrackerWindow::catch_up_live_values() {
    if (isMinimized()) return;
    if (m_unseen_live) {
        dashboard->show_live(m_unseen_live->first, m_unseen_live->second);
        truck_view->show_live(m_unseen_live->first);
        m_unseen_live.reset();
    }
    if (m_unseen_gauge) {
        dashboard->arc_gauge->set_speed(m_unseen_gauge->first, m_unseen_gauge->second);
        m_unseen_gauge.reset();
    }
}

void TrackerWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Maximising and restoring send this event too; catch_up_live_values() returns at once if the
    // window is still minimised.
    if (event->type() == QEvent::WindowStateChange) catch_up_live_values();
}

void DashboardView::show_live(const LiveRefresh& v, const std::string& truck_name) {
    lbl_truck_name->setText(QString::fromStdString(truck_name).left(20));

    // The limits differ at their edges: 35.0 is already red, while exactly 20.0 is still green and
    // only values above it turn amber.
    const double d = v.damage;
    if (d >= 35.0)
        set_text_colour(lbl_dmg, one_decimal(d) + QStringLiteral("% DAUNE SEVERE"), QStringLiteral("#ef4444"));
    else if (d > 20.0)
        set_text_colour(lbl_dmg, one_decimal(d) + QStringLiteral("% DAUNE MARI"), QStringLiteral("#f59e0b"));
    else if (d > 0.0)
        set_text_colour(lbl_dmg, one_decimal(d) + QStringLiteral("% (ACCEPTAT ≤20%)"), QStringLiteral("#10b981"));
    else
        set_text_colour(lbl_dmg, QStringLiteral("0.0% (100% SĂNĂTATE)"), QStringLiteral("#10b981"));

    const double m = v.max_speed_reached;
    // The disqualification flag turns the text red even when the maximum itself is within the
    // limit.
    set_text_colour(lbl_max_speed, one_decimal(m) + QStringLiteral(" KM/H"),
                    (m > core::SPEED_LIMIT_KMH || v.is_disqualified_for_speed) ? QStringLiteral("#ef4444") : QStringLiteral("#ffffff"));

    // Without a known tank size the share is "0" instead of a division by zero. 350.5 L of 600 L
    // shows as "350 L (58%)".
    const QString percent = v.fuel_cap > 0 ? whole(v.fuel / v.fuel_cap * 100.0) : QStringLiteral("0");
    lbl_fuel->setText(QStringLiteral("%1 L (%2%)").arg(whole(v.fuel), percent));
}

void TruckView::show_live(const LiveRefresh& v) {
    // The labels must stay in the index order of LiveRefresh::wear.
    QLabel* diags[6] = {diag_engine, diag_trans, diag_cabin, diag_chassis, diag_wheels, diag_trailer};
    for (int i = 0; i < 6; ++i) diags[i]->setText(one_decimal(v.wear[i]) + QStringLiteral("%"));
    diag_rpm_lbl->setText(QStringLiteral("Turație: %1 RPM").arg(whole(v.rpm)));
    diag_fuel_lbl->setText(QStringLiteral("Combustibil: %1 L").arg(whole(v.fuel)));
}

}  // namespace calvora::tracker::ui
