// The truck view: wear of each part, engine speed and fuel.
#pragma once

#include "ui/live_values.h"

class QFrame;
class QLabel;
class QWidget;

namespace calvora::tracker::ui {

class TruckView {
public:
    explicit TruckView(QWidget* parent);

    void show_live(const LiveRefresh& v);

    QFrame* view_truck = nullptr;
    QLabel* diag_engine = nullptr;
    QLabel* diag_trans = nullptr;
    QLabel* diag_cabin = nullptr;
    QLabel* diag_chassis = nullptr;
    QLabel* diag_wheels = nullptr;
    QLabel* diag_trailer = nullptr;
    QLabel* diag_rpm_lbl = nullptr;
    QLabel* diag_fuel_lbl = nullptr;
};

}  // namespace calvora::tracker::ui
