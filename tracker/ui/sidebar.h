// The app screen's sidebar: navigation buttons, quick actions and the driver card.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "ui/window_actions.h"

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace calvora::tracker::ui {

class Sidebar {
public:
    // `open_view` is called with a view's key when its navigation button is clicked.
    Sidebar(QWidget* parent, const QString& username, WindowActions& actions,
            std::function<void(const std::string&)> open_view);

    // Shows the navigation button of `key` as the active one.
    void mark_active(const std::string& key);

    QFrame* side = nullptr;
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
    QPushButton* tab_logbook_btn = nullptr;
    QPushButton* sound_btn = nullptr;
    QPushButton* update_nav_btn = nullptr;
    QPushButton* plugin_nav_btn = nullptr;
    QPushButton* web_nav_btn = nullptr;

private:
    QPushButton* nav_button(const QString& text, const std::string& key);

    std::function<void(const std::string&)> m_open_view;
    std::vector<std::pair<std::string, QPushButton*>> m_nav;
};

// The look of a navigation button in its active or inactive state.
void style_nav_button(QPushButton* b, bool active);
bool nav_button_active(const QPushButton* b);

}  // namespace calvora::tracker::ui
