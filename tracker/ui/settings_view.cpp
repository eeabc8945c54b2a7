#include "ui/settings_view.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

QString normalise_api_address(const QString& typed) {
    QString s = typed.trimmed();
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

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
    lbl_waiting_jobs->hide();
    s->addSpacing(6);
    s->addWidget(lbl_waiting_jobs);
    col->addWidget(server);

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
    col->addStretch(1);
}

}  // namespace calvora::tracker::ui
