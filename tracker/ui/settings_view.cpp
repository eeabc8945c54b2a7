/*
 * Builds the settings panel as three blocks stacked in one column: the server address, the two
 * switches and the account. The constructor creates and connects the widgets, so a click goes
 * straight to a method of WindowActions and the view keeps no copy of a setting. State comes back
 * in through the public widget pointers and through show_discord_presence, which keeps the Discord
 * switch and its notice in step. normalise_api_address stands apart and works on text alone.
 */
#include "ui/settings_view.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

// Outer spaces go first, because a space after the last slash would hide it from the loop. "
// host:80// " becomes "host:80", and text made of slashes alone ends up empty, which stops the
// loop.
QString normalise_api_address(const QString& typed) {
    QString s = typed.trimmed();
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

// The click handlers hold `actions` by reference, so it must outlive the frame. Their context
// object is view_settings and they do not capture `this`: Qt drops the connections when the frame
// is destroyed.
SettingsView::SettingsView(QWidget* parent, const QString& server_url, WindowActions& actions) {
    view_settings = new QFrame(parent);
    QVBoxLayout* col = nullptr;
    QFrame* panel = view_panel(view_settings, QStringLiteral("● CONFIGURARE SISTEM & CONEXIUNE SERVER 2026"), &col);
    auto* server = new QWidget(panel);
    auto* s = vbox(server, 20, 4, 20, 4);
    s->addWidget(make_label(server, QStringLiteral("Adresă Server API Calvora:"), ui_font(11, true),
                            QStringLiteral("#94a3b8")));
    s->addSpacing(4);
    settings_api_in = entry(server, 42, 13);
    settings_api_in->setText(server_url);
    s->addWidget(settings_api_in);
    s->addSpacing(12);
    const Look save = button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#ffffff"), 10);
    settings_save_btn = make_button(server, QStringLiteral("💾  Salvează Setările"), ui_font(12, true), save, 0, 40);
    settings_save_btn->setMinimumWidth(200);
    QObject::connect(settings_save_btn, &QPushButton::clicked, view_settings, [&actions] { actions.save_settings_from_view(); });
    s->addWidget(settings_save_btn, 0, Qt::AlignLeft);
    lbl_waiting_jobs = make_label(server, QString(), ui_font(11, true), QStringLiteral("#f59e0b"));
    // Hidden explicitly, so that showing the panel does not bring the empty label up with it. A
    // hidden widget takes no room in the layout, but the 6 pixels added before it stay.
    lbl_waiting_jobs->hide();
    s->addSpacing(6);
    s->addWidget(lbl_waiting_jobs);
    col->addWidget(server);

    auto* desktop = new QWidget(panel);
    auto* d = vbox(desktop, 20, 20, 20, 4);
    d->addWidget(make_label(desktop, QStringLiteral("DISCORD & PORNIRE:"), ui_font(11, true), QStringLiteral("#ff2a55")));
    d->addSpacing(6);
    const Look switch_look =
        button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#cbd5e1"), 0);
    // Puts a switch and its explanation into the block and returns the box for the caller to keep.
    // The click handler copies `action`, since the parameter is gone long before the first click.
    auto add_switch = [&](const QString& text, const QString& explanation, void (WindowActions::*action)(bool)) {
        auto* box = new QCheckBox(text, desktop);
        box->setFont(ui_font(11, true));
        set_look(box, switch_look);
        // clicked, not toggled: only the driver's own click acts, never the application setting it.
        QObject::connect(box, &QCheckBox::clicked, view_settings, [&actions, action](bool on) { (actions.*action)(on); });
        d->addWidget(box);
        auto* note = make_label(desktop, explanation, ui_font(10), QStringLiteral("#64748b"));
        note->setWordWrap(true);
        d->addWidget(note);
        d->addSpacing(8);
        return box;
    };
    chk_discord_presence = add_switch(
        QStringLiteral("Arată cursa mea în Discord"),
        QStringLiteral("Prietenii tăi din Discord văd ruta (orașul de plecare → destinația), marfa, kilometrii rămași, "
                       "de cât timp ești în cursă și modul de joc (Singleplayer sau serverul TruckersMP). "
                       "Nimic altceva. Discord trebuie să ruleze pe acest calculator."),
        &WindowActions::set_discord_presence);
    lbl_discord_unavailable = make_label(
        desktop, QStringLiteral("Prezența în Discord nu este disponibilă: lipsește ID-ul aplicației Discord "
                                "(discord_app_id în tracker_config.json)."),
        ui_font(10, true), QStringLiteral("#f59e0b"));
    lbl_discord_unavailable->setWordWrap(true);
    lbl_discord_unavailable->hide();
    d->addWidget(lbl_discord_unavailable);
    chk_autostart = add_switch(
        QStringLiteral("Pornește odată cu sesiunea"),
        QStringLiteral("Trackerul pornește minimizat când intri în sesiunea desktop și se conectează singur cu "
                       "contul salvat, ca să nu pierzi nicio cursă."),
        &WindowActions::set_autostart);
    col->addWidget(desktop);

    auto* account = new QWidget(panel);
    auto* a = vbox(account, 20, 20, 20, 4);
    a->addWidget(make_label(account, QStringLiteral("GESTIUNE CONT ȘOFER:"), ui_font(11, true), QStringLiteral("#ff2a55")));
    a->addSpacing(6);
    const Look out = button_look(QStringLiteral("#0a1120"), QStringLiteral("#7f1d1d"), QStringLiteral("#1e293b"), QStringLiteral("#cbd5e1"), 10);
    settings_logout_btn =
        make_button(account, QStringLiteral("🚪  Deconectare Cont Șofer (Logout)"), ui_font(11, true), out, 0, 38);
    settings_logout_btn->setMinimumWidth(280);
    QObject::connect(settings_logout_btn, &QPushButton::clicked, view_settings, [&actions] { actions.do_logout(); });
    a->addWidget(settings_logout_btn, 0, Qt::AlignLeft);
    col->addWidget(account);
    // Takes the spare height, so the blocks stay together at the top.
    col->addStretch(1);
}

// When `available` is false, `on` is overruled: (true, false) leaves the box unticked and greyed
// out, with the notice shown below it.
void SettingsView::show_discord_presence(bool on, bool available) {
    chk_discord_presence->setChecked(on && available);
    chk_discord_presence->setEnabled(available);
    lbl_discord_unavailable->setVisible(!available);
}

}  // namespace calvora::tracker::ui
