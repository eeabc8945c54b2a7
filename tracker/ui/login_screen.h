// The login screen: header, the centred card with the two fields, and the bottom tool bar.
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

struct StoredLogin {
    QString username;
    QString password;
};

class LoginScreen {
public:
    LoginScreen(QWidget* parent, const QString& version, const StoredLogin& stored, WindowActions& actions);

    // Puts the typing cursor into the user name field (again once the window is active).
    void focus_user_field();
    // Shows or hides the password characters, from the show box.
    void toggle_password_visibility();

    QFrame* login_view = nullptr;
    QLineEdit* login_user_in = nullptr;
    QLineEdit* login_pass_in = nullptr;
    QCheckBox* chk_remember_me = nullptr;
    QCheckBox* chk_show_pass = nullptr;
    QLabel* login_msg_lbl = nullptr;
    QPushButton* btn_login_submit = nullptr;
    QPushButton* login_plugin_btn = nullptr;
    QPushButton* login_update_btn = nullptr;
    QPushButton* login_portal_btn = nullptr;
    // The fields and the button under their other names.
    QLineEdit* user_in = nullptr;
    QLineEdit* pass_in = nullptr;
    QPushButton* btn_auth = nullptr;
};

}  // namespace calvora::tracker::ui
