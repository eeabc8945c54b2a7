/*
 * Builds the whole login view in one constructor: a fixed-height header, a card placed by hand in
 * the stretching middle, and a fixed-height tool bar. Stored credentials prefill the two fields,
 * and input leaves through the WindowActions reference: the submit button and Return in either
 * field start a login, and the tool buttons call their own actions. The object keeps raw pointers
 * to widgets that Qt's parent tree owns. The handlers refer to the actions and to this object, so
 * both must outlive login_view.
 */
#include "ui/login_screen.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

namespace {

// Places the login card with its centre at half the width and 48 % of the height.
class CentreArea : public QWidget {
public:
    explicit CentreArea(QWidget* parent) : QWidget(parent) {}
    // Stays null until the constructor below has built the card; place() does nothing before that.
    QWidget* card = nullptr;

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        place();
    }
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        place();
    }

private:
    // No layout manages the card, so resize and show events set its geometry here. In a 1000 x 600
    // area, with a hint 400 wide and a card 500 high, w is 490 and the card lands at x = 500 - 245
    // = 255, y = 288 - 250 = 38.
    void place() {
        if (!card) return;
        const QSize hint = card->sizeHint();
        // The card is at least 490 wide but gives way to a narrower area; the inner max keeps that
        // limit at 1 or more when the area has no width yet.
        const int w = std::min(std::max(hint.width(), 490), std::max(width(), 1));
        // The card holds a wrapping label, so its height depends on the width just chosen.
        // heightForWidth gives -1 when there is no such dependency, and the hint's height is used
        // instead.
        const int h = std::min(card->heightForWidth(w) > 0 ? card->heightForWidth(w) : hint.height(),
                               std::max(height(), 1));
        card->setGeometry(width() / 2 - w / 2, static_cast<int>(height() * 0.48) - h / 2, w, h);
    }
};

}  // namespace

LoginScreen::LoginScreen(QWidget* parent, const QString& version, const StoredLogin& stored,
                         WindowActions& actions) {
    login_view = make_frame(parent, QStringLiteral("#050811"));
    login_view->setObjectName(QStringLiteral("login_view"));
    auto* col = vbox(login_view);

    // Header.
    QFrame* header = make_frame(login_view, QStringLiteral("#070b14"), 0, 1, QStringLiteral("#152033"));
    header->setFixedHeight(62);
    auto* hrow = hbox(header, 18, 10, 18, 10);
    hrow->addWidget(emblem(header));
    hrow->addSpacing(12);
    hrow->addWidget(make_label(header, QStringLiteral("CAL"), ui_font(17, true), QStringLiteral("#ffffff")));
    QLabel* vora = make_label(header, QStringLiteral("VORA"), ui_font(17, true), QStringLiteral("#ff2a55"));
    vora->setContentsMargins(3, 0, 8, 0);
    hrow->addWidget(vora);
    hrow->addWidget(make_label(header, QStringLiteral("SISTEM DE TELEMETRIE // SEZONUL 2026"), ui_font(9, true),
                               QStringLiteral("#94a3b8")));
    hrow->addStretch(1);
    QFrame* pill = make_frame(header, QStringLiteral("#061a12"), 12, 1, QStringLiteral("#059669"));
    auto* pl = hbox(pill, 12, 2, 12, 2);
    pl->addWidget(make_label(pill, QStringLiteral("● REȚEA ONLINE // SERVERE ACTIVE"), ui_font(10, true),
                             QStringLiteral("#34d399")));
    // The alignment keeps the pill at its own height; without it the row would stretch it to the
    // full height of the header.
    hrow->addWidget(pill, 0, Qt::AlignVCenter);
    hrow->addSpacing(8);
    hrow->addWidget(make_label(header, QStringLiteral("v%1 // CLIENT").arg(version), mono_font(11, true),
                               QStringLiteral("#64748b")));
    col->addWidget(header);

    // Centre with the card.
    auto* centre = new CentreArea(login_view);
    centre->setContentsMargins(20, 20, 20, 20);
    // Stretch 1 hands this area all the height the two bars leave: in a view 700 high, 700 - 62 -
    // 50 = 588.
    col->addWidget(centre, 1);
    QFrame* card_frame = make_frame(centre, QStringLiteral("#080e1a"), 18, 2, QStringLiteral("#ff2a55"));
    card_frame->setObjectName(QStringLiteral("login_card"));
    centre->card = card_frame;
    auto* c = vbox(card_frame, 30, 30, 30, 30);

    QFrame* icon = make_frame(card_frame, QStringLiteral("#2b0a11"), 30, 2, QStringLiteral("#ff2a55"));
    // A side of 60 with radius 30 turns the square into a circle, so the two numbers must change
    // together.
    icon->setFixedSize(60, 60);
    auto* il = hbox(icon);
    auto* truck = make_label(icon, QStringLiteral("🚛"), ui_font(28), QStringLiteral("#ffffff"));
    truck->setAlignment(Qt::AlignCenter);
    il->addWidget(truck);
    c->addWidget(icon, 0, Qt::AlignHCenter);
    c->addSpacing(10);
    auto* title = make_label(card_frame, QStringLiteral("CALVORA CLIENT"), ui_font(20, true), QStringLiteral("#ffffff"));
    title->setAlignment(Qt::AlignCenter);
    c->addWidget(title);
    c->addSpacing(2);
    auto* sub = make_label(card_frame, QStringLiteral("DISPECERAT DIGITAL DE TRANSPORT VIRTUAL • 2026"), ui_font(10, true),
                           QStringLiteral("#ff2a55"));
    sub->setAlignment(Qt::AlignCenter);
    c->addWidget(sub);
    c->addSpacing(18);

    auto caption = [&](const QString& text) {
        auto* l = make_label(card_frame, text, ui_font(10, true), QStringLiteral("#94a3b8"));
        l->setContentsMargins(2, 0, 2, 0);
        c->addWidget(l);
        c->addSpacing(4);
    };
    caption(QStringLiteral("// IDENTIFICATOR ȘOFER (USERNAME)"));
    login_user_in = entry(card_frame, 44, 15);
    login_user_in->setMinimumWidth(370);
    login_user_in->setPlaceholderText(QStringLiteral("introdu utilizatorul (ex: sofer_nou)"));
    // An empty stored name leaves the field empty, which keeps the placeholder visible.
    if (!stored.username.isEmpty()) login_user_in->setText(stored.username);
    c->addWidget(login_user_in);
    c->addSpacing(12);
    caption(QStringLiteral("// CHEIE DE ACCES (PAROLĂ)"));
    login_pass_in = entry(card_frame, 44, 15);
    login_pass_in->setMinimumWidth(370);
    login_pass_in->setPlaceholderText(QStringLiteral("introdu parola ta..."));
    // Matches the unticked show box below. That box emits toggled only on a change, so the masked
    // mode has to be set here.
    login_pass_in->setEchoMode(QLineEdit::Password);
    if (!stored.password.isEmpty()) login_pass_in->setText(stored.password);
    c->addWidget(login_pass_in);
    c->addSpacing(10);

    // Created without a parent widget because the card already has its column layout; addLayout
    // below takes ownership of the row.
    auto* opts = hbox(nullptr);
    chk_remember_me = new QCheckBox(QStringLiteral("Reține datele (Auto-Login)"), card_frame);
    chk_remember_me->setFont(ui_font(11));
    chk_remember_me->setChecked(true);
    // For a check box the background is the ticked fill, and the empty border selects the default
    // outline colour in draw_check_box.
    const Look rem = button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#94a3b8"), 0);
    set_look(chk_remember_me, rem);
    chk_show_pass = new QCheckBox(QStringLiteral("Arată parola"), card_frame);
    chk_show_pass->setFont(ui_font(11));
    chk_show_pass->setChecked(false);
    const Look show = button_look(QStringLiteral("#101a2c"), QString(), QString(), QStringLiteral("#94a3b8"), 0);
    set_look(chk_show_pass, show);
    QObject::connect(chk_show_pass, &QCheckBox::toggled, login_view, [this] { toggle_password_visibility(); });
    opts->addWidget(chk_remember_me);
    opts->addStretch(1);
    opts->addWidget(chk_show_pass);
    c->addLayout(opts);
    c->addSpacing(14);

    login_msg_lbl = make_label(card_frame, QStringLiteral("Gata de conectare la server"), ui_font(11, true),
                               QStringLiteral("#64748b"));
    login_msg_lbl->setAlignment(Qt::AlignCenter);
    // Wrapping lets a long message grow downwards instead of widening the card, and it is what
    // gives the card a height that depends on its width.
    login_msg_lbl->setWordWrap(true);
    c->addWidget(login_msg_lbl);
    c->addSpacing(12);

    const Look submit = button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#ffffff"), 12);
    btn_login_submit =
        make_button(card_frame, QStringLiteral("🎮  CONECTARE & LANSEAZĂ COCKPIT ➔"), ui_font(13, true), submit, 0, 50);
    QObject::connect(btn_login_submit, &QPushButton::clicked, login_view, [&actions] { actions.do_login(false); });
    c->addWidget(btn_login_submit);
    c->addSpacing(12);
    auto* hint = make_label(card_frame, QStringLiteral("Nu ai cont de șofer? Înscrie-te pe portalul oficial Calvora."),
                            ui_font(10), QStringLiteral("#64748b"));
    hint->setAlignment(Qt::AlignCenter);
    c->addWidget(hint);

    // Buttons from make_button take no keyboard focus, so Return is handled by the fields
    // themselves and makes the same call as a click.
    QObject::connect(login_user_in, &QLineEdit::returnPressed, login_view, [&actions] { actions.do_login(false); });
    QObject::connect(login_pass_in, &QLineEdit::returnPressed, login_view, [&actions] { actions.do_login(false); });

    // Bottom bar.
    QFrame* bottom = make_frame(login_view, QStringLiteral("#070b14"), 0, 1, QStringLiteral("#152033"));
    bottom->setFixedHeight(50);
    // The margins leave 50 - 8 - 8 = 34 pixels, exactly the height of the tool buttons.
    auto* brow = hbox(bottom, 16, 8, 16, 8, 6);
    // Passing width 0 to make_button skips its Fixed size policy; the minimum of 190 is set
    // separately and a longer text can still widen the button.
    auto tool = [&](const QString& text, const char* fg, const char* hover, const char* border) {
        const Look l = button_look(QStringLiteral("#0a1120"), QString::fromLatin1(hover), QString::fromLatin1(border),
                                   QString::fromLatin1(fg), 8);
        QPushButton* b = make_button(bottom, text, ui_font(11, true), l, 0, 34);
        b->setMinimumWidth(190);
        return b;
    };
    login_plugin_btn = tool(QStringLiteral("⚙️  Instalare Plugin ETS2 DLL"), "#cbd5e1", "#142036", "#16243b");
    login_update_btn = tool(QStringLiteral("🔄  Verificare Update"), "#38bdf8", "#082338", "#0284c7");
    login_portal_btn = tool(QStringLiteral("🌐  Deschide Portal Web"), "#ff4d6d", "#2b0a11", "#e11d48");
    QObject::connect(login_plugin_btn, &QPushButton::clicked, login_view, [&actions] { actions.manual_install_plugin(); });
    QObject::connect(login_update_btn, &QPushButton::clicked, login_view, [&actions] { actions.check_for_updates(false); });
    QObject::connect(login_portal_btn, &QPushButton::clicked, login_view, [&actions] { actions.open_website(); });
    brow->addWidget(login_plugin_btn);
    brow->addWidget(login_update_btn);
    brow->addStretch(1);
    brow->addWidget(login_portal_btn);
    col->addWidget(bottom);

    user_in = login_user_in;
    pass_in = login_pass_in;
    btn_auth = btn_login_submit;
}

void LoginScreen::focus_user_field() {
    // The focus lands once the window is active; ask for it now and again after showing.
    login_user_in->setFocus(Qt::OtherFocusReason);
    // A zero timer runs on the next pass of the event loop. With the field as context object, the
    // call is dropped if the field is destroyed first.
    QTimer::singleShot(0, login_user_in, [w = login_user_in] { w->setFocus(Qt::OtherFocusReason); });
}

// Reads the state of the box rather than flipping the mode, so repeated calls give the same
// result. The echo mode changes only the display, not the stored text.
void LoginScreen::toggle_password_visibility() {
    login_pass_in->setEchoMode(chk_show_pass->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

}  // namespace calvora::tracker::ui
