// The settings view: the backend address with its save button, the delivered jobs waiting
// for another address, the Discord presence and desktop start switches, and signing out.
#pragma once

#include <QString>

#include "ui/window_actions.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace calvora::tracker::ui {

class SettingsView {
public:
    SettingsView(QWidget* parent, const QString& server_url, WindowActions& actions);

    QFrame* view_settings = nullptr;
    QLineEdit* settings_api_in = nullptr;
    QPushButton* settings_save_btn = nullptr;
    // Delivered jobs waiting for another backend address (hidden while there are none).
    QLabel* lbl_waiting_jobs = nullptr;
    QPushButton* settings_logout_btn = nullptr;
    // Switches that act at once (no save button); the application sets their state.
    QCheckBox* chk_discord_presence = nullptr;
    // Shown instead of a usable switch when the build and the settings file name no Discord
    // application.
    QLabel* lbl_discord_unavailable = nullptr;
    QCheckBox* chk_autostart = nullptr;

    // The presence switch's state, and whether it can be used at all.
    void show_discord_presence(bool on, bool available);
};

// Settings address as the save button stores it: trimmed, every trailing "/" removed.
QString normalise_api_address(const QString& typed);

}  // namespace calvora::tracker::ui
