/*
 * Builds the sidebar as one column: navigation buttons, quick actions and, at the bottom, the
 * driver card. A navigation click only reports the button's key through the open_view callback and
 * changes no button. The highlight moves when mark_active is called with a key, which restyles the
 * buttons collected in m_nav. Quick actions bypass both and call WindowActions directly.
 */
#include "ui/sidebar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

// Records the state in a dynamic property next to the look, so that nav_button_active can read it
// back from the button alone.
void style_nav_button(QPushButton* b, bool active) {
    b->setProperty("cv_active", active);
    if (active)
        set_look(b, button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QStringLiteral("#ff6b8b"),
                                QStringLiteral("#ffffff"), 10));
    else
        set_look(b, button_look(QStringLiteral("#0a1120"), QStringLiteral("#142036"), QStringLiteral("#16243b"),
                                QStringLiteral("#94a3b8"), 10));
}

// A button that was not styled yet has no such property and counts as inactive.
bool nav_button_active(const QPushButton* b) { return b->property("cv_active").toBool(); }

// The navigation handlers capture `this` and the quick actions hold `actions` by reference, so
// both objects must stay in place as long as `side` can be clicked. `open_view` must not be empty:
// calling an empty std::function throws.
Sidebar::Sidebar(QWidget* parent, const QString& username, WindowActions& actions,
                 std::function<void(const std::string&)> open_view)
    : m_open_view(std::move(open_view)) {
    side = make_frame(parent, QStringLiteral("#070b14"), 12, 1, QStringLiteral("#152033"));
    side->setFixedWidth(235);
    auto* col = vbox(side, 0, 0, 0, 10);

    // Driver card (docked at the bottom; created first).
    sidebar_profile = make_frame(side, QStringLiteral("#0a1120"), 10, 1, QStringLiteral("#1e293b"));
    auto* prof = hbox(sidebar_profile, 8, 8, 8, 8);
    av_box = make_frame(sidebar_profile, QStringLiteral("#2b0a11"), 16, 1, QStringLiteral("#ff2a55"));
    av_box->setFixedSize(34, 34);
    auto* av_lay = hbox(av_box);
    lbl_profile_av = make_label(av_box, QStringLiteral("CV"), ui_font(11, true), QStringLiteral("#ffffff"));
    lbl_profile_av->setAlignment(Qt::AlignCenter);
    av_lay->addWidget(lbl_profile_av);
    prof->addWidget(av_box);
    prof->addSpacing(8);
    // Created without a parent; addLayout below hands it to the card's row, where stretch 1 gives
    // the two texts the width left beside the avatar.
    auto* who = vbox(nullptr);
    // An empty name falls back to "sofer", so the label reads "@sofer" and not a lone "@".
    lbl_sidebar_user = make_label(sidebar_profile,
                                  QStringLiteral("@") + (username.isEmpty() ? QStringLiteral("sofer") : username),
                                  ui_font(11, true), QStringLiteral("#ffffff"));
    lbl_sidebar_rank = make_label(sidebar_profile, QStringLiteral("🏆 ȘOFER DE ELITĂ // 15 PCT"), ui_font(9, true),
                                  QStringLiteral("#fbbf24"));
    who->addWidget(lbl_sidebar_user);
    who->addWidget(lbl_sidebar_rank);
    prof->addLayout(who, 1);

    auto caption = [&](const QString& text, int top) {
        auto* c = make_label(side, text, ui_font(9, true), QStringLiteral("#64748b"));
        c->setContentsMargins(16, top, 16, 6);
        col->addWidget(c);
    };
    // Wraps the widget in a row of its own, which supplies the side margins and the space between
    // neighbouring buttons.
    auto add_padded = [&](QWidget* w) {
        auto* wrap = hbox(nullptr, 10, 3, 10, 3);
        wrap->addWidget(w);
        col->addLayout(wrap);
    };

    caption(QStringLiteral("// COCKPIT NAVIGATION"), 14);
    // The keys are what open_view receives and what mark_active compares, so a renamed key must
    // change for the callers too. These calls only create the buttons; the list in the loop below
    // sets their order on screen.
    tab_dash_btn = nav_button(QStringLiteral("🎮  Bord Telemetrie"), "dashboard");
    tab_drivers_btn = nav_button(QStringLiteral("📡  Radar Convoi"), "drivers");
    tab_truck_btn = nav_button(QStringLiteral("🔧  Diagnostic Camion"), "truck");
    tab_shift_btn = nav_button(QStringLiteral("🏆  Tahograf & Cursă"), "shift");
    tab_settings_btn = nav_button(QStringLiteral("⚙️  Configurare Rețea"), "settings");
    tab_logbook_btn = nav_button(QStringLiteral("📒  Jurnal de bord"), "logbook");
    for (QPushButton* b : {tab_dash_btn, tab_drivers_btn, tab_truck_btn, tab_shift_btn, tab_settings_btn, tab_logbook_btn})
        add_padded(b);

    caption(QStringLiteral("// QUICK ACTIONS & TOOLS"), 18);
    const QString tool_bg = QStringLiteral("#0f172a");
    sound_btn = left_button(side, QStringLiteral("🔊  Test Alertă 91+"), ui_font(11, true),
                            button_look(tool_bg, "#271b05", "#b45309", "#fbbf24", 8), 34);
    update_nav_btn = left_button(side, QStringLiteral("🔄  Verificare Update"), ui_font(11, true),
                                 button_look(tool_bg, "#082338", "#0284c7", "#38bdf8", 8), 34);
    plugin_nav_btn = left_button(side, QStringLiteral("⚙  Plugin ETS2 DLL"), ui_font(11, true),
                                 button_look(tool_bg, "#06291a", "#059669", "#34d399", 8), 34);
    web_nav_btn = left_button(side, QStringLiteral("🌐  Portal Calvora"), ui_font(11, true),
                              button_look(tool_bg, "#2b0a11", "#e11d48", "#ff4d6d", 8), 34);
    // These buttons are not in m_nav, so clicking one leaves the highlighted view as it is.
    QObject::connect(sound_btn, &QPushButton::clicked, side, [&actions] { actions.play_warning_sound(false); });
    QObject::connect(update_nav_btn, &QPushButton::clicked, side, [&actions] { actions.check_for_updates(false); });
    QObject::connect(plugin_nav_btn, &QPushButton::clicked, side, [&actions] { actions.manual_install_plugin(); });
    QObject::connect(web_nav_btn, &QPushButton::clicked, side, [&actions] { actions.open_website(); });
    for (QPushButton* b : {sound_btn, update_nav_btn, plugin_nav_btn, web_nav_btn}) add_padded(b);

    // The stretch takes the spare height and pushes the driver card, added after it, to the
    // bottom.
    col->addStretch(1);
    auto* prof_wrap = hbox(nullptr, 10, 0, 10, 0);
    prof_wrap->addWidget(sidebar_profile);
    col->addLayout(prof_wrap);
}

// The empty Look is replaced at once by style_nav_button. "dashboard" starts out active, without a
// call to open_view.
QPushButton* Sidebar::nav_button(const QString& text, const std::string& key) {
    auto* b = left_button(side, text, ui_font(12, true), Look{}, 40);
    style_nav_button(b, key == "dashboard");
    // `key` is copied into the handler: the parameter refers to a temporary string that ends with
    // the constructor's call.
    QObject::connect(b, &QPushButton::clicked, side, [this, key] { m_open_view(key); });
    m_nav.emplace_back(key, b);
    return b;
}

// Restyles the whole list, so the previous button is switched off without being remembered:
// "truck" turns one on and five off. An unknown key leaves none active. It does not call
// open_view, so the callback may call it.
void Sidebar::mark_active(const std::string& key) {
    for (const auto& [k, b] : m_nav) style_nav_button(b, k == key);
}

}  // namespace calvora::tracker::ui
