// Layout of the main window. Sizes, colours and margins follow the cockpit design; every
// widget that other code changes is kept in a named attribute.
#include "ui/tracker_window.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedLayout>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "ui/look.h"
#include "ui/row_fitter.h"

namespace calvora::tracker::ui {

namespace {

const QString CARD_BG = QStringLiteral("#080e1a");
const QString CARD_BORDER = QStringLiteral("#1a263c");
const QString BAR = QStringLiteral("│");

Look button_look(const QString& bg, const QString& hover, const QString& border, const QString& fg, int radius);

// Places the login card with its centre at half the width and 48 % of the height.
class CentreArea : public QWidget {
public:
    explicit CentreArea(QWidget* parent) : QWidget(parent) {}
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
    void place() {
        if (!card) return;
        const QSize hint = card->sizeHint();
        const int w = std::min(std::max(hint.width(), 490), std::max(width(), 1));
        const int h = std::min(card->heightForWidth(w) > 0 ? card->heightForWidth(w) : hint.height(),
                               std::max(height(), 1));
        card->setGeometry(width() / 2 - w / 2, static_cast<int>(height() * 0.48) - h / 2, w, h);
    }
};

QHBoxLayout* hbox(QWidget* parent, int l = 0, int t = 0, int r = 0, int b = 0, int spacing = 0) {
    auto* lay = new QHBoxLayout(parent);
    lay->setContentsMargins(l, t, r, b);
    lay->setSpacing(spacing);
    return lay;
}

QVBoxLayout* vbox(QWidget* parent, int l = 0, int t = 0, int r = 0, int b = 0, int spacing = 0) {
    auto* lay = new QVBoxLayout(parent);
    lay->setContentsMargins(l, t, r, b);
    lay->setSpacing(spacing);
    return lay;
}

// A label with its own background and padding (badges, pills without a frame).
QLabel* badge(QWidget* parent, const QString& text, const QFont& font, const QString& fg, const QString& bg,
              int radius, int pad_h, int pad_v) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    Look look;
    look.fg = fg;
    look.bg = bg;
    look.radius = radius;
    look.pad_h = pad_h;
    look.pad_v = pad_v;
    set_look(l, look);
    return l;
}

// The 36 x 36 emblem with the lightning bolt, shared by the top bar and the login header.
QFrame* emblem(QWidget* parent) {
    QFrame* e = make_frame(parent, QStringLiteral("#2b0a11"), 10, 1, QStringLiteral("#ff2a55"));
    e->setFixedSize(36, 36);
    auto* lay = hbox(e);
    auto* bolt = make_label(e, QStringLiteral("⚡"), ui_font(18), QStringLiteral("#ff2a55"));
    bolt->setAlignment(Qt::AlignCenter);
    lay->addWidget(bolt);
    return e;
}

QPlainTextEdit* log_box(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setFont(mono_font(13));
    box->setFrameShape(QFrame::NoFrame);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setFocusPolicy(Qt::ClickFocus);
    Look l = button_look(QStringLiteral("#040711"), QString(), QStringLiteral("#141f33"), QStringLiteral("#cbd5e1"), 8);
    l.pad_h = 4;
    l.pad_v = 4;
    set_look(box, l);
    return box;
}

QLineEdit* entry(QWidget* parent, int height, int font_px) {
    auto* e = new QLineEdit(parent);
    e->setFixedHeight(height);
    e->setFont(ui_font(font_px));
    Look l = button_look(QStringLiteral("#040711"), QString(), QStringLiteral("#1a263c"), QStringLiteral("#ffffff"), 6);
    l.border_width = 2;
    l.pad_h = 8;
    set_look(e, l);
    return e;
}

QFrame* card(QWidget* parent, int radius) { return make_frame(parent, CARD_BG, radius, 1, CARD_BORDER); }

Look button_look(const QString& bg, const QString& hover, const QString& border, const QString& fg, int radius) {
    Look l;
    l.bg = bg;
    l.hover = hover;
    l.border = border;
    l.border_width = border.isEmpty() ? 0 : 1;
    l.fg = fg;
    l.radius = radius;
    return l;
}

QPushButton* left_button(QWidget* parent, const QString& text, const QFont& font, const Look& look, int h) {
    auto* b = new QPushButton(parent);
    set_button_text(b, text);
    b->setProperty("cv_left", true);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedHeight(h);
    set_look(b, look);
    return b;
}

}  // namespace

void style_nav_button(QPushButton* b, bool active) {
    b->setProperty("cv_active", active);
    if (active)
        set_look(b, button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QStringLiteral("#ff6b8b"),
                                     QStringLiteral("#ffffff"), 10));
    else
        set_look(b, button_look(QStringLiteral("#0a1120"), QStringLiteral("#142036"), QStringLiteral("#16243b"),
                                     QStringLiteral("#94a3b8"), 10));
}

bool nav_button_active(const QPushButton* b) { return b->property("cv_active").toBool(); }

QString normalise_api_address(const QString& typed) {
    QString s = typed.trimmed();
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

TrackerWindow::TrackerWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("calvoraMainWindow"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor("#0b0e14"));
    setPalette(pal);
}

TrackerWindow::~TrackerWindow() = default;

bool TrackerWindow::login_screen_shown() const { return m_screens && m_screens->currentWidget() == login_view; }

void TrackerWindow::build_ui_layout() {
    m_screens = new QStackedLayout(this);
    m_screens->setContentsMargins(0, 0, 0, 0);

    app_view = new QFrame(this);
    app_view->setObjectName(QStringLiteral("app_view"));
    auto* app_layout = vbox(app_view);
    build_top_bar(app_layout);

    auto* body = new QFrame(app_view);
    auto* body_layout = hbox(body, 14, 10, 14, 10, 10);
    app_layout->addWidget(body, 1);
    build_sidebar(body_layout);

    stage = new QFrame(body);
    m_stage_layout = new QStackedLayout(stage);
    m_stage_layout->setContentsMargins(0, 0, 0, 0);
    body_layout->addWidget(stage, 1);
    const std::pair<std::string, QFrame**> views[] = {{"dashboard", &view_dash}, {"drivers", &view_drivers},
                                                      {"truck", &view_truck},    {"shift", &view_shift},
                                                      {"settings", &view_settings}};
    for (const auto& [key, slot] : views) {
        *slot = new QFrame(stage);
        m_stage_layout->addWidget(*slot);
        m_views.emplace_back(key, *slot);
    }
    m_screens->addWidget(app_view);

    build_dashboard_view();
    build_drivers_view();
    build_truck_view();
    build_shift_view();
    build_settings_view();
    switch_view("dashboard");

    login_view = make_frame(this, QStringLiteral("#050811"));
    login_view->setObjectName(QStringLiteral("login_view"));
    m_screens->addWidget(login_view);
    build_login_screen();
    show_login_screen();
}

void TrackerWindow::build_top_bar(QVBoxLayout* app_layout) {
    QFrame* bar = make_frame(app_view, QStringLiteral("#070b14"), 0, 1, QStringLiteral("#152033"));
    bar->setFixedHeight(62);
    app_layout->addWidget(bar);
    auto* row = hbox(bar, 18, 10, 16, 10, 0);

    // Brand block.
    row->addWidget(emblem(bar));
    row->addSpacing(12);
    auto* brand = new QWidget(bar);
    auto* brand_col = vbox(brand);
    auto* line = hbox(nullptr);
    QLabel* cal = make_label(brand, QStringLiteral("CAL"), ui_font(17, true), QStringLiteral("#ffffff"));
    QLabel* vora = make_label(brand, QStringLiteral("VORA"), ui_font(17, true), QStringLiteral("#ff2a55"));
    vora->setContentsMargins(3, 0, 6, 0);
    QLabel* vtc = make_label(brand, QStringLiteral("VTC"), ui_font(12, true), QStringLiteral("#00f0ff"));
    line->addWidget(cal);
    line->addWidget(vora);
    line->addWidget(vtc, 0, Qt::AlignBottom);
    line->addStretch(1);
    brand_col->addStretch(1);
    brand_col->addLayout(line);
    QLabel* tagline = make_label(brand, QStringLiteral("NEXT-GEN GAMING COCKPIT // 2026 EDITION"), mono_font(9, true),
                                 QStringLiteral("#64748b"));
    brand_col->addWidget(tagline);
    brand_col->addStretch(1);
    row->addWidget(brand);
    row->addSpacing(12);

    // Speed-rule pill.
    QFrame* rule = make_frame(bar, QStringLiteral("#181105"), 12, 1, QStringLiteral("#f59e0b"));
    auto* rule_lay = hbox(rule, 14, 2, 14, 2);
    QLabel* rule_text = make_label(rule, QStringLiteral("🛡️ VITEZĂ MAX: 95 KM/H • AVERTIZARE 91+"), ui_font(11, true),
                                   QStringLiteral("#fbbf24"));
    rule_lay->addWidget(rule_text);
    row->addWidget(rule, 0, Qt::AlignVCenter);
    row->addStretch(1);

    // Right group, read from the left: capsule, RigPhone, HUD, version.
    conn_capsule = make_frame(bar, QStringLiteral("#061a12"), 12, 1, QStringLiteral("#059669"));
    conn_capsule->setObjectName(QStringLiteral("conn_capsule"));
    auto* cap_lay = hbox(conn_capsule, 12, 2, 12, 2);
    conn_lbl = make_label(conn_capsule, QStringLiteral("● TELEMETRIE: STANDBY"), ui_font(11, true),
                          QStringLiteral("#34d399"));
    cap_lay->addWidget(conn_lbl);
    row->addWidget(conn_capsule, 0, Qt::AlignVCenter);
    row->addSpacing(8);

    const Look phone = button_look(QStringLiteral("#0e172a"), QStringLiteral("#1e293b"), QStringLiteral("#16a34a"), QStringLiteral("#22c55e"), 8);
    btn_phone_toggle = make_button(bar, QStringLiteral("📱 RigPhone [INS]"), ui_font(11, true), phone, 115, 32);
    QObject::connect(btn_phone_toggle, &QPushButton::clicked, this, [this] { toggle_cabphone(); });
    row->addWidget(btn_phone_toggle, 0, Qt::AlignVCenter);
    row->addSpacing(6);

    Look hud = phone;
    hud.border = QStringLiteral("#0284c7");
    hud.fg = QStringLiteral("#38bdf8");
    btn_overlay_toggle = make_button(bar, QStringLiteral("🖥️ HUD [F9]"), ui_font(11, true), hud, 115, 32);
    QObject::connect(btn_overlay_toggle, &QPushButton::clicked, this, [this] { toggle_overlay(); });
    row->addWidget(btn_overlay_toggle, 0, Qt::AlignVCenter);
    row->addSpacing(6);

    QFrame* ver = make_frame(bar, QStringLiteral("#0a1120"), 12, 1, QStringLiteral("#1e293b"));
    auto* ver_lay = hbox(ver, 10, 2, 10, 2);
    ver_lay->addWidget(make_label(ver, QStringLiteral("v%1 // CLIENT").arg(version), mono_font(11, true),
                                  QStringLiteral("#64748b")));
    row->addWidget(ver, 0, Qt::AlignVCenter);

    // The full bar needs about 1130 px with the longest capsule text; narrower windows (the
    // default 980) first lose the decorative tagline, then break the rule pill onto two lines,
    // and only then drop the pill, so the buttons and the capsule always stay whole.
    RowFitter::Step drop_tagline;
    drop_tagline.saving = [tagline, cal, vora, vtc] {
        const int name_w = cal->sizeHint().width() + vora->sizeHint().width() + vtc->sizeHint().width();
        return std::max(0, tagline->sizeHint().width() - name_w);
    };
    drop_tagline.apply = RowFitter::hide({tagline}).apply;
    m_top_bar_fitter =
        new RowFitter(bar, {drop_tagline, RowFitter::wrap(rule_text), RowFitter::hide({rule})});
}

QPushButton* TrackerWindow::nav_button(const QString& text, const std::string& key) {
    auto* b = new QPushButton;
    set_button_text(b, text);
    b->setProperty("cv_left", true);
    b->setFont(ui_font(12, true));
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedHeight(40);
    style_nav_button(b, key == "dashboard");
    QObject::connect(b, &QPushButton::clicked, this, [this, key] { switch_view(key); });
    m_nav.emplace_back(key, b);
    return b;
}

void TrackerWindow::build_sidebar(QHBoxLayout* body) {
    QFrame* side = make_frame(app_view, QStringLiteral("#070b14"), 12, 1, QStringLiteral("#152033"));
    side->setFixedWidth(235);
    body->addWidget(side);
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
    auto* who = vbox(nullptr);
    lbl_sidebar_user = make_label(sidebar_profile,
                                  QStringLiteral("@") + (stored_username.isEmpty() ? QStringLiteral("sofer") : stored_username),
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
    auto add_padded = [&](QWidget* w) {
        auto* wrap = hbox(nullptr, 10, 3, 10, 3);
        wrap->addWidget(w);
        col->addLayout(wrap);
    };

    caption(QStringLiteral("// COCKPIT NAVIGATION"), 14);
    tab_dash_btn = nav_button(QStringLiteral("🎮  Bord Telemetrie"), "dashboard");
    tab_drivers_btn = nav_button(QStringLiteral("📡  Radar Convoi"), "drivers");
    tab_truck_btn = nav_button(QStringLiteral("🔧  Diagnostic Camion"), "truck");
    tab_shift_btn = nav_button(QStringLiteral("🏆  Tahograf & Cursă"), "shift");
    tab_settings_btn = nav_button(QStringLiteral("⚙️  Configurare Rețea"), "settings");
    for (QPushButton* b : {tab_dash_btn, tab_drivers_btn, tab_truck_btn, tab_shift_btn, tab_settings_btn})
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
    QObject::connect(sound_btn, &QPushButton::clicked, this, [this] { play_warning_sound(false); });
    QObject::connect(update_nav_btn, &QPushButton::clicked, this, [this] { check_for_updates(false); });
    QObject::connect(plugin_nav_btn, &QPushButton::clicked, this, [this] { manual_install_plugin(); });
    QObject::connect(web_nav_btn, &QPushButton::clicked, this, [this] { open_website(); });
    for (QPushButton* b : {sound_btn, update_nav_btn, plugin_nav_btn, web_nav_btn}) add_padded(b);

    col->addStretch(1);
    auto* prof_wrap = hbox(nullptr, 10, 0, 10, 0);
    prof_wrap->addWidget(sidebar_profile);
    col->addLayout(prof_wrap);
}

void TrackerWindow::switch_view(const std::string& name) {
    QFrame* chosen = nullptr;
    for (const auto& [key, view] : m_views)
        if (key == name) chosen = view;
    for (const auto& [key, b] : m_nav) style_nav_button(b, false);
    for (const auto& [key, b] : m_nav)
        if (key == name) style_nav_button(b, true);
    if (chosen) {
        m_stage_layout->setCurrentWidget(chosen);
        m_current_view = name;
    }
    if (name == "drivers") fetch_online_drivers_list();
}

void TrackerWindow::show_login_screen() {
    m_screens->setCurrentWidget(login_view);
    if (login_user_in) {
        // The focus lands once the window is active; ask for it now and again after showing.
        login_user_in->setFocus(Qt::OtherFocusReason);
        QTimer::singleShot(0, login_user_in, [w = login_user_in] { w->setFocus(Qt::OtherFocusReason); });
    }
}

void TrackerWindow::show_app_screen() { m_screens->setCurrentWidget(app_view); }

void TrackerWindow::log(const std::string& text) {
    const QString entry = QStringLiteral("[%1] %2\n")
                              .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                                   QString::fromStdString(text));
    {
        // Queued under the lock in call order: an entry of the UI thread is shown only after
        // the background entries that came before it, never ahead of them.
        std::lock_guard lock(m_log_mutex);
        m_log_pending.push_back(entry);
    }
    if (QThread::currentThread() == thread()) {
        flush_log_entries();
        return;
    }
    QMetaObject::invokeMethod(this, [this] { flush_log_entries(); }, Qt::QueuedConnection);
}

void TrackerWindow::flush_log_entries() {
    std::vector<QString> entries;
    {
        std::lock_guard lock(m_log_mutex);
        entries.swap(m_log_pending);
    }
    for (const QString& entry : entries) append_log_entry(entry);
}

void TrackerWindow::append_log_entry(const QString& entry) {
    for (QPlainTextEdit* box : {console, shift_console}) {
        if (!box) continue;
        QTextCursor c(box->document());
        c.movePosition(QTextCursor::End);
        c.insertText(entry);
        box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
    }
}

void TrackerWindow::set_route_progress(double fraction) {
    if (!std::isfinite(fraction)) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    m_route_progress.store(fraction);
    if (progress_route) progress_route->setValue(static_cast<int>(std::lround(fraction * 1000)));
}

void TrackerWindow::set_disqualified_banner(bool shown) {
    if (alert_disqualified_banner) alert_disqualified_banner->setVisible(shown);
}

void TrackerWindow::build_dashboard_view() {
    auto* col = vbox(view_dash);

    // Header band.
    auth_banner = card(view_dash, 12);
    auto* row = hbox(auth_banner, 14, 6, 14, 6);
    auto add = [&](QWidget* w, int right) {
        row->addWidget(w, 0, Qt::AlignVCenter);
        if (right) row->addSpacing(right);
    };
    // Pieces the row may drop when narrow carry their gap as a margin, so it goes with them.
    auto with_gap = [](QLabel* l, int right) {
        l->setContentsMargins(0, 0, right, 0);
        return l;
    };
    QLabel* brand = with_gap(make_label(auth_banner, QStringLiteral("⚡ CALVORA VTC"), ui_font(11, true),
                                        QStringLiteral("#ff2a55")), 10);
    add(brand, 0);
    QLabel* sep1 = with_gap(make_label(auth_banner, BAR, ui_font(11), QStringLiteral("#1e293b")), 10);
    add(sep1, 0);
    lbl_dash_dot = make_label(auth_banner, QStringLiteral("●"), ui_font(10), QStringLiteral("#64748b"));
    add(lbl_dash_dot, 4);
    lbl_active_driver = make_label(auth_banner, QStringLiteral("@Nelogat"), ui_font(11, true), QStringLiteral("#ffffff"));
    add(lbl_active_driver, 8);
    QFrame* code = make_frame(auth_banner, QStringLiteral("#111c30"), 6, 1, QStringLiteral("#ff2a55"));
    auto* code_lay = hbox(code, 8, 2, 8, 2);
    lbl_dash_code = make_label(code, QStringLiteral("--"), mono_font(10, true), QStringLiteral("#ffffff"));
    code_lay->addWidget(lbl_dash_code);
    add(code, 10);
    QLabel* sep2 = with_gap(make_label(auth_banner, BAR, ui_font(11), QStringLiteral("#1e293b")), 10);
    add(sep2, 0);
    QLabel* pad = with_gap(make_label(auth_banner, QStringLiteral("🎮"), ui_font(10), QStringLiteral("#ffffff")), 4);
    add(pad, 0);
    lbl_dash_sdk = make_label(auth_banner, QStringLiteral("Așteptare SDK"), ui_font(10, true), QStringLiteral("#94a3b8"));
    with_gap(lbl_dash_sdk, 10);
    add(lbl_dash_sdk, 0);
    dash_mode_pill = make_frame(auth_banner, QStringLiteral("#09182d"), 8, 1, QStringLiteral("#0284c7"));
    auto* mode_lay = hbox(dash_mode_pill, 6, 1, 8, 1, 2);
    lbl_dash_mode_icon = make_label(dash_mode_pill, QStringLiteral("🕹️"), ui_font(9), QStringLiteral("#ffffff"));
    lbl_dash_mode_text = make_label(dash_mode_pill, QStringLiteral("Singleplayer"), ui_font(10, true),
                                    QStringLiteral("#38bdf8"));
    mode_lay->addWidget(lbl_dash_mode_icon);
    mode_lay->addWidget(lbl_dash_mode_text);
    add(dash_mode_pill, 10);
    QLabel* sep3 = with_gap(make_label(auth_banner, BAR, ui_font(11), QStringLiteral("#1e293b")), 10);
    add(sep3, 0);
    dash_pts_pill = make_frame(auth_banner, QStringLiteral("#062217"), 8, 1, QStringLiteral("#10b981"));
    auto* pts_lay = hbox(dash_pts_pill, 6, 1, 8, 1, 2);
    lbl_dash_pts_dot = make_label(dash_pts_pill, QStringLiteral("●"), ui_font(9), QStringLiteral("#34d399"));
    lbl_dash_points = make_label(dash_pts_pill, QStringLiteral("15 / 15 PCT"), mono_font(10, true),
                                 QStringLiteral("#34d399"));
    pts_lay->addWidget(lbl_dash_pts_dot);
    pts_lay->addWidget(lbl_dash_points);
    add(dash_pts_pill, 8);
    driver_status_lbl = make_label(auth_banner, QString(), ui_font(10, true), QStringLiteral("#fbbf24"));
    driver_status_lbl->setContentsMargins(2, 0, 2, 0);
    add(driver_status_lbl, 0);
    row->addStretch(1);
    const Look out = button_look(QStringLiteral("#0a1120"), QStringLiteral("#7f1d1d"), QStringLiteral("#1e293b"), QStringLiteral("#cbd5e1"), 8);
    btn_logout = make_button(auth_banner, QStringLiteral("🚪 Deconectare"), ui_font(10, true), out, 110, 28);
    QObject::connect(btn_logout, &QPushButton::clicked, this, [this] { do_logout(); });
    row->addWidget(btn_logout, 0, Qt::AlignVCenter);
    col->addWidget(auth_banner);
    // At the default window size the stage is about 707 px wide, less than the full row with a
    // licence status; the brand (shown in the top bar already) goes first, then the status
    // breaks onto two lines, then the separators, the pad icon and the telemetry word go (the dot
    // beside the driver and the top bar's capsule still tell the telemetry state).
    m_header_fitter = new RowFitter(auth_banner, {RowFitter::hide({brand, sep1}), RowFitter::wrap(driver_status_lbl),
                                                  RowFitter::hide({sep2, sep3}), RowFitter::hide({pad}),
                                                  RowFitter::hide({lbl_dash_sdk})});
    col->addSpacing(8);

    // Live section: speed card, then the box matrix.
    auto* live = hbox(nullptr, 0, 0, 0, 0, 8);
    QFrame* speed = card(view_dash, 12);
    speed->setFixedWidth(270);
    auto* speed_col = vbox(speed, 6, 8, 6, 6);
    auto* cap = make_label(speed, QStringLiteral("● VITEZOMETRU COCKPIT & TREAPTĂ"), ui_font(10, true),
                           QStringLiteral("#ff2a55"));
    cap->setContentsMargins(8, 0, 8, 0);
    speed_col->addWidget(cap);
    speed_col->addSpacing(2);
    arc_gauge = new RealisticTruckSpeedometer(speed, 255, 210, CARD_BG);
    speed_col->addWidget(arc_gauge, 0, Qt::AlignHCenter);
    live->addWidget(speed);

    auto* matrix = vbox(nullptr, 0, 0, 0, 0, 6);
    struct BoxSpec {
        QString caption, caption_colour, initial, fg;
        QFont font;
        QLabel** slot;
    };
    const BoxSpec boxes[] = {
        {"🚛 CAMION & FLOTĂ", "#38bdf8", "Așteptare Joc...", "#ffffff", ui_font(13, true), &lbl_truck_name},
        {"🛡️ INTEGRITATE MARFĂ", "#10b981", "0.0% (100% SĂNĂTATE)", "#10b981", ui_font(14, true), &lbl_dmg},
        {"⚡ VITEZĂ MAX CURSĂ", "#fbbf24", "0.0 KM/H", "#ffffff", mono_font(15, true), &lbl_max_speed},
        {"⛽ COMBUSTIBIL & REZERVOR", "#ff2a55", "850 L (85%)", "#ffffff", mono_font(14, true), &lbl_fuel},
    };
    for (int r = 0; r < 2; ++r) {
        auto* line = hbox(nullptr, 0, 0, 0, 0, 6);
        for (int c = 0; c < 2; ++c) {
            const BoxSpec& spec = boxes[r * 2 + c];
            QFrame* box = card(view_dash, 10);
            box->setFixedHeight(84);
            auto* box_col = vbox(box, 14, 10, 14, 8, 2);
            box_col->addWidget(make_label(box, spec.caption, ui_font(10, true), spec.caption_colour));
            *spec.slot = make_label(box, spec.initial, spec.font, spec.fg);
            box_col->addWidget(*spec.slot);
            box_col->addStretch(1);
            line->addWidget(box, 1);
        }
        matrix->addLayout(line);
    }
    matrix->addStretch(1);
    live->addLayout(matrix, 1);
    col->addLayout(live);
    col->addSpacing(8);

    // Mission card.
    QFrame* mission = card(view_dash, 12);
    auto* mcol = vbox(mission, 14, 10, 14, 12, 0);
    auto* top = hbox(nullptr);
    top->addWidget(make_label(mission, QStringLiteral("📍 MISIUNE DISPECERAT // QUEST HUD"), ui_font(11, true),
                              QStringLiteral("#ff2a55")));
    top->addStretch(1);
    badge_market = badge(mission, QStringLiteral("Așteptare Cursă"), ui_font(11, true), QStringLiteral("#fbbf24"),
                         QStringLiteral("#181105"), 6, 12, 2);
    top->addWidget(badge_market);
    mcol->addLayout(top);
    mcol->addSpacing(6);
    lbl_route_path = make_label(mission, QStringLiteral("Porniți Euro Truck Simulator 2 / TruckersMP și preluați o misiune."),
                                ui_font(13, true), QStringLiteral("#ffffff"));
    lbl_route_path->setWordWrap(true);
    mcol->addWidget(lbl_route_path);
    mcol->addSpacing(4);
    lbl_cargo_meta = make_label(mission, QStringLiteral("Marfă: -- | Distanță: -- km | Recompensă: -- €"), ui_font(11),
                                QStringLiteral("#94a3b8"));
    lbl_cargo_meta->setWordWrap(true);
    mcol->addWidget(lbl_cargo_meta);
    mcol->addSpacing(6);
    alert_disqualified_banner = make_frame(mission, QStringLiteral("#450a0a"), 8, 1, QStringLiteral("#f43f5e"));
    auto* ban = hbox(alert_disqualified_banner, 12, 6, 12, 6, 6);
    lbl_speed_alert_title = make_label(alert_disqualified_banner, QStringLiteral("⛔ LIMITĂ DEPĂȘITĂ (>95 KM/H):"),
                                       ui_font(11, true), QStringLiteral("#f43f5e"));
    lbl_speed_alert_text = make_label(alert_disqualified_banner,
                                      QStringLiteral("Viteza regulamentară a fost depășită. Această cursă este invalidată "
                                                     "pentru clasament."),
                                      ui_font(11), QStringLiteral("#fca5a5"));
    lbl_speed_alert_text->setWordWrap(true);
    ban->addWidget(lbl_speed_alert_title);
    ban->addWidget(lbl_speed_alert_text, 1);
    alert_disqualified_banner->hide();
    mcol->addWidget(alert_disqualified_banner);
    mcol->addSpacing(4);
    progress_route = new QProgressBar(mission);
    progress_route->setRange(0, 1000);
    progress_route->setValue(0);
    progress_route->setTextVisible(false);
    progress_route->setFixedHeight(11);
    const Look bar = button_look(QStringLiteral("#040711"), QString(), QString(), QStringLiteral("#ff2a55"), 5);
    set_look(progress_route, bar);
    mcol->addWidget(progress_route);
    col->addWidget(mission);
    col->addSpacing(2);

    console = log_box(view_dash);
    console->setMinimumHeight(88);
    col->addWidget(console, 1);

    log("Calvora Tracker v" + version.toStdString() + " // Next-Gen 2026 Edition inițializat.");
}

QFrame* TrackerWindow::view_panel(QFrame* view, const QString& title, QVBoxLayout** inner) {
    auto* outer = vbox(view, 2, 2, 2, 2);
    QFrame* panel = card(view, 12);
    outer->addWidget(panel);
    auto* col = vbox(panel, 0, 0, 0, 0);
    auto* t = make_label(panel, title, ui_font(13, true), QStringLiteral("#ff2a55"));
    t->setContentsMargins(20, 16, 20, 12);
    col->addWidget(t);
    *inner = col;
    return panel;
}

QLabel* TrackerWindow::create_diag_row(QWidget* parent, QVBoxLayout* into, const QString& label_text,
                                       const QString& val_text) {
    QFrame* row = make_frame(parent, QStringLiteral("#050913"), 8, 1, QStringLiteral("#141e30"));
    row->setFixedHeight(38);
    auto* lay = hbox(row, 14, 0, 14, 0);
    lay->addWidget(make_label(row, label_text, ui_font(12), QStringLiteral("#94a3b8")));
    lay->addStretch(1);
    QLabel* value = make_label(row, val_text, mono_font(12, true), QStringLiteral("#38bdf8"));
    lay->addWidget(value);
    into->addWidget(row);
    into->addSpacing(6);
    return value;
}

void TrackerWindow::build_truck_view() {
    QVBoxLayout* col = nullptr;
    QFrame* panel = view_panel(view_truck, QStringLiteral("● DIAGNOSTIC TEHNIC CAMION // HARDWARE HEALTH 2026"), &col);
    auto* block = new QWidget(panel);
    auto* rows = vbox(block, 20, 4, 20, 4);
    diag_engine = create_diag_row(block, rows, QStringLiteral("🔧 Uzură Motor & Propulsie:"), QStringLiteral("0.0%"));
    diag_trans = create_diag_row(block, rows, QStringLiteral("⚙️ Uzură Cutie de Viteze:"), QStringLiteral("0.0%"));
    diag_cabin = create_diag_row(block, rows, QStringLiteral("💺 Uzură Cabină Șofer:"), QStringLiteral("0.0%"));
    diag_chassis = create_diag_row(block, rows, QStringLiteral("🚚 Uzură Șasiu & Suspensie:"), QStringLiteral("0.0%"));
    diag_wheels = create_diag_row(block, rows, QStringLiteral("🛞 Uzură Pneuri & Frâne:"), QStringLiteral("0.0%"));
    diag_trailer = create_diag_row(block, rows, QStringLiteral("🚛 Uzură Remorcă & Sarcină:"), QStringLiteral("0.0%"));
    col->addWidget(block);

    QFrame* strip = make_frame(panel, QStringLiteral("#050913"), 8, 1, QStringLiteral("#141e30"));
    auto* strip_lay = hbox(strip, 16, 10, 16, 10, 32);
    diag_rpm_lbl = make_label(strip, QStringLiteral("Turație Motor: 0 RPM"), mono_font(12, true), QStringLiteral("#38bdf8"));
    diag_fuel_lbl = make_label(strip, QStringLiteral("Combustibil: 0 L"), mono_font(12, true), QStringLiteral("#10b981"));
    strip_lay->addWidget(diag_rpm_lbl);
    strip_lay->addWidget(diag_fuel_lbl);
    strip_lay->addStretch(1);
    auto* wrap = hbox(nullptr, 20, 16, 20, 10);
    wrap->addWidget(strip);
    col->addLayout(wrap);
    col->addStretch(1);
}

void TrackerWindow::build_shift_view() {
    QVBoxLayout* col = nullptr;
    QFrame* panel = view_panel(view_shift, QStringLiteral("● STATISTICI SESIUNE & TAHOGRAF // LIVE LOG 2026"), &col);
    auto* block = new QWidget(panel);
    auto* b = vbox(block, 20, 4, 20, 4);
    lbl_shift_timer = make_label(block, QStringLiteral("⏱️ Timp Sesiune de Conducere: 00:00:00"), mono_font(15, true),
                                 QStringLiteral("#ffffff"));
    b->addWidget(lbl_shift_timer);
    b->addSpacing(8);
    lbl_shift_km = make_label(block, QStringLiteral("🛣️ Kilometri Înregistrați în Sesiune: 0.0 KM"), ui_font(13),
                              QStringLiteral("#38bdf8"));
    b->addWidget(lbl_shift_km);
    b->addSpacing(16);
    col->addWidget(block);
    auto* cap = make_label(panel, QStringLiteral("JURNAL EVENIMENTE ÎN TIMP REAL:"), ui_font(10, true),
                           QStringLiteral("#64748b"));
    cap->setContentsMargins(20, 10, 20, 4);
    col->addWidget(cap);
    shift_console = log_box(panel);
    auto* wrap = hbox(nullptr, 20, 0, 20, 20);
    wrap->addWidget(shift_console);
    col->addLayout(wrap, 1);
}

void TrackerWindow::build_settings_view() {
    QVBoxLayout* col = nullptr;
    QFrame* panel = view_panel(view_settings, QStringLiteral("● CONFIGURARE SISTEM & CONEXIUNE SERVER 2026"), &col);
    auto* server = new QWidget(panel);
    auto* s = vbox(server, 20, 4, 20, 4);
    s->addWidget(make_label(server, QStringLiteral("Adresă Server API Calvora:"), ui_font(11, true),
                            QStringLiteral("#94a3b8")));
    s->addSpacing(4);
    settings_api_in = entry(server, 42, 13);
    settings_api_in->setText(stored_server_url);
    s->addWidget(settings_api_in);
    s->addSpacing(12);
    const Look save = button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#ffffff"), 10);
    settings_save_btn = make_button(server, QStringLiteral("💾  Salvează Setările"), ui_font(12, true), save, 0, 40);
    settings_save_btn->setMinimumWidth(200);
    QObject::connect(settings_save_btn, &QPushButton::clicked, this, [this] { save_settings_from_view(); });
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
    QObject::connect(settings_logout_btn, &QPushButton::clicked, this, [this] { do_logout(); });
    a->addWidget(settings_logout_btn, 0, Qt::AlignLeft);
    col->addWidget(account);
    col->addStretch(1);
}

void TrackerWindow::build_drivers_view() {
    auto* col = vbox(view_drivers, 0, 0, 0, 0, 10);
    QFrame* header = make_frame(view_drivers, QStringLiteral("#0c111c"), 10, 1, QStringLiteral("#1e293b"));
    auto* row = hbox(header, 16, 12, 16, 12);
    auto* left = vbox(nullptr);
    left->addWidget(make_label(header, QStringLiteral("📡 COLEGI PE TRASEU // RADAR CONVOI"), ui_font(14, true),
                               QStringLiteral("#dc2626")));
    drivers_status_subtitle = make_label(header, QStringLiteral("Sincronizare în timp real cu flota Calvora VTC..."),
                                         ui_font(11), QStringLiteral("#7a8fa9"));
    left->addWidget(drivers_status_subtitle);
    row->addLayout(left, 1);
    online_count_badge = badge(header, QStringLiteral("🟢 0 Online"), ui_font(12, true), QStringLiteral("#34d399"),
                               QStringLiteral("#062e1e"), 8, 12, 4);
    row->addWidget(online_count_badge, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    const Look refresh = button_look(QStringLiteral("#dc2626"), QStringLiteral("#ef4444"), QStringLiteral("#f87171"), QStringLiteral("#ffffff"), 6);
    drivers_refresh_btn = make_button(header, QStringLiteral("🔄 Actualizează"), ui_font(11, true), refresh, 115, 32);
    QObject::connect(drivers_refresh_btn, &QPushButton::clicked, this, [this] { fetch_online_drivers_list(); });
    row->addWidget(drivers_refresh_btn, 0, Qt::AlignVCenter);
    col->addWidget(header);

    auto* list_area = new QWidget(view_drivers);
    m_drivers_stack = new QStackedLayout(list_area);
    empty_drivers_lbl = make_label(list_area, QStringLiteral("Se încarcă lista de colegi conectați..."), ui_font(13),
                                   QStringLiteral("#64748b"));
    empty_drivers_lbl->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    empty_drivers_lbl->setContentsMargins(0, 40, 0, 40);
    m_drivers_stack->addWidget(empty_drivers_lbl);
    drivers_scroll = new DriversListView(list_area);
    m_drivers_stack->addWidget(drivers_scroll);
    m_drivers_stack->setCurrentWidget(empty_drivers_lbl);
    col->addWidget(list_area, 1);
}

void TrackerWindow::render_online_drivers(const DriversRender& render) {
    online_count_badge->setText(render.badge_text);
    set_button_text(tab_drivers_btn, render.nav_text);
    drivers_status_subtitle->setText(render.subtitle_text);
    // The whole list is replaced; the view paints only the cards on screen, so any number of
    // them costs one model reset.
    drivers_scroll->cards_model()->set_cards(render.cards);
    if (render.cards.empty()) {
        empty_drivers_lbl->setText(render.empty_message);
        m_drivers_stack->setCurrentWidget(empty_drivers_lbl);
    } else {
        drivers_scroll->scrollToTop();
        m_drivers_stack->setCurrentWidget(drivers_scroll);
    }
}

void TrackerWindow::build_login_screen() {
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
    hrow->addWidget(pill, 0, Qt::AlignVCenter);
    hrow->addSpacing(8);
    hrow->addWidget(make_label(header, QStringLiteral("v%1 // CLIENT").arg(version), mono_font(11, true),
                               QStringLiteral("#64748b")));
    col->addWidget(header);

    // Centre with the card.
    auto* centre = new CentreArea(login_view);
    centre->setContentsMargins(20, 20, 20, 20);
    col->addWidget(centre, 1);
    QFrame* card_frame = make_frame(centre, QStringLiteral("#080e1a"), 18, 2, QStringLiteral("#ff2a55"));
    card_frame->setObjectName(QStringLiteral("login_card"));
    centre->card = card_frame;
    auto* c = vbox(card_frame, 30, 30, 30, 30);

    QFrame* icon = make_frame(card_frame, QStringLiteral("#2b0a11"), 30, 2, QStringLiteral("#ff2a55"));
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
    if (!stored_username.isEmpty()) login_user_in->setText(stored_username);
    c->addWidget(login_user_in);
    c->addSpacing(12);
    caption(QStringLiteral("// CHEIE DE ACCES (PAROLĂ)"));
    login_pass_in = entry(card_frame, 44, 15);
    login_pass_in->setMinimumWidth(370);
    login_pass_in->setPlaceholderText(QStringLiteral("introdu parola ta..."));
    login_pass_in->setEchoMode(QLineEdit::Password);
    if (!stored_password.isEmpty()) login_pass_in->setText(stored_password);
    c->addWidget(login_pass_in);
    c->addSpacing(10);

    auto* opts = hbox(nullptr);
    chk_remember_me = new QCheckBox(QStringLiteral("Reține datele (Auto-Login)"), card_frame);
    chk_remember_me->setFont(ui_font(11));
    chk_remember_me->setChecked(true);
    const Look rem = button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#94a3b8"), 0);
    set_look(chk_remember_me, rem);
    chk_show_pass = new QCheckBox(QStringLiteral("Arată parola"), card_frame);
    chk_show_pass->setFont(ui_font(11));
    chk_show_pass->setChecked(false);
    const Look show = button_look(QStringLiteral("#101a2c"), QString(), QString(), QStringLiteral("#94a3b8"), 0);
    set_look(chk_show_pass, show);
    QObject::connect(chk_show_pass, &QCheckBox::toggled, this, [this] { toggle_login_password_visibility(); });
    opts->addWidget(chk_remember_me);
    opts->addStretch(1);
    opts->addWidget(chk_show_pass);
    c->addLayout(opts);
    c->addSpacing(14);

    login_msg_lbl = make_label(card_frame, QStringLiteral("Gata de conectare la server"), ui_font(11, true),
                               QStringLiteral("#64748b"));
    login_msg_lbl->setAlignment(Qt::AlignCenter);
    login_msg_lbl->setWordWrap(true);
    c->addWidget(login_msg_lbl);
    c->addSpacing(12);

    const Look submit = button_look(QStringLiteral("#ff2a55"), QStringLiteral("#ff4770"), QString(), QStringLiteral("#ffffff"), 12);
    btn_login_submit =
        make_button(card_frame, QStringLiteral("🎮  CONECTARE & LANSEAZĂ COCKPIT ➔"), ui_font(13, true), submit, 0, 50);
    QObject::connect(btn_login_submit, &QPushButton::clicked, this, [this] { do_login(false); });
    c->addWidget(btn_login_submit);
    c->addSpacing(12);
    auto* hint = make_label(card_frame, QStringLiteral("Nu ai cont de șofer? Înscrie-te pe portalul oficial Calvora."),
                            ui_font(10), QStringLiteral("#64748b"));
    hint->setAlignment(Qt::AlignCenter);
    c->addWidget(hint);

    QObject::connect(login_user_in, &QLineEdit::returnPressed, this, [this] { do_login(false); });
    QObject::connect(login_pass_in, &QLineEdit::returnPressed, this, [this] { do_login(false); });

    // Bottom bar.
    QFrame* bottom = make_frame(login_view, QStringLiteral("#070b14"), 0, 1, QStringLiteral("#152033"));
    bottom->setFixedHeight(50);
    auto* brow = hbox(bottom, 16, 8, 16, 8, 6);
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
    QObject::connect(login_plugin_btn, &QPushButton::clicked, this, [this] { manual_install_plugin(); });
    QObject::connect(login_update_btn, &QPushButton::clicked, this, [this] { check_for_updates(false); });
    QObject::connect(login_portal_btn, &QPushButton::clicked, this, [this] { open_website(); });
    brow->addWidget(login_plugin_btn);
    brow->addWidget(login_update_btn);
    brow->addStretch(1);
    brow->addWidget(login_portal_btn);
    col->addWidget(bottom);

    user_in = login_user_in;
    pass_in = login_pass_in;
    btn_auth = btn_login_submit;
}

void TrackerWindow::toggle_login_password_visibility() {
    if (!login_pass_in || !chk_show_pass) return;
    login_pass_in->setEchoMode(chk_show_pass->isChecked() ? QLineEdit::Normal : QLineEdit::Password);
}

}  // namespace calvora::tracker::ui
