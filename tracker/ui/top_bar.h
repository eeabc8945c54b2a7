// The app screen's top bar: brand, speed-rule pill, telemetry capsule, RigPhone and HUD
// buttons and the version.
#pragma once

#include <QString>

#include "ui/window_actions.h"

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace calvora::tracker::ui {

class RowFitter;

class TopBar {
public:
    TopBar(QWidget* parent, const QString& version, WindowActions& actions);

    QFrame* bar = nullptr;
    QPushButton* btn_overlay_toggle = nullptr;
    QPushButton* btn_phone_toggle = nullptr;
    QFrame* conn_capsule = nullptr;
    QLabel* conn_lbl = nullptr;

private:
    RowFitter* m_fitter = nullptr;
};

}  // namespace calvora::tracker::ui
