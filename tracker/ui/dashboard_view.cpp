/*
 * Builds the dashboard once, in the constructor, and keeps pointers to the parts that change in
 * public members, through which other code updates them in place. The areas are stacked in one
 * column, where the event log alone takes the spare height. The widgets belong to Qt's parent tree
 * under view_dash, so the pointers are good only while that frame lives. The two small methods at
 * the end work on the progress bar and the banner that the constructor made.
 */
#include "ui/dashboard_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/pieces.h"
#include "ui/row_fitter.h"

namespace calvora::tracker::ui {

DashboardView::DashboardView(QWidget* parent, WindowActions& actions) {
    view_dash = new QFrame(parent);
    auto* col = vbox(view_dash);

    // Header band: one row, or two when the stage is too narrow for it (the default window's
    // stage is about 707 px wide): then the mode pill, the points pill and the licence status
    // move, together, onto a second row. Nothing is hidden.
    auth_banner = card(view_dash, 12);
    auto* rows = vbox(auth_banner, 14, 6, 14, 6, 4);
    auto* row = hbox(nullptr);
    auto* second_row = hbox(nullptr);
    rows->addLayout(row);
    rows->addLayout(second_row);
    // The row that add() currently fills. The lambda captures it by reference, so pointing it at
    // another layout further down redirects every later add() without a second helper.
    QHBoxLayout* into = row;
    // Adds a widget, centred vertically, followed by a gap of the given width; 0 adds no gap,
    // which suits the last widget of a group.
    auto add = [&](QWidget* w, int right) {
        into->addWidget(w, 0, Qt::AlignVCenter);
        if (right) into->addSpacing(right);
    };
    add(make_label(auth_banner, QStringLiteral("⚡ CALVORA VTC"), ui_font(11, true), QStringLiteral("#ff2a55")), 10);
    add(make_label(auth_banner, BAR, ui_font(11), QStringLiteral("#1e293b")), 10);
    lbl_dash_dot = make_label(auth_banner, QStringLiteral("●"), ui_font(10), QStringLiteral("#64748b"));
    add(lbl_dash_dot, 4);
    lbl_active_driver = make_label(auth_banner, QStringLiteral("@Nelogat"), ui_font(11, true), QStringLiteral("#ffffff"));
    add(lbl_active_driver, 8);
    QFrame* code = make_frame(auth_banner, QStringLiteral("#111c30"), 6, 1, QStringLiteral("#ff2a55"));
    auto* code_lay = hbox(code, 8, 2, 8, 2);
    lbl_dash_code = make_label(code, QStringLiteral("--"), mono_font(10, true), QStringLiteral("#ffffff"));
    code_lay->addWidget(lbl_dash_code);
    add(code, 10);
    add(make_label(auth_banner, BAR, ui_font(11), QStringLiteral("#1e293b")), 10);
    add(make_label(auth_banner, QStringLiteral("🎮"), ui_font(10), QStringLiteral("#ffffff")), 4);
    lbl_dash_sdk = make_label(auth_banner, QStringLiteral("Așteptare SDK"), ui_font(10, true), QStringLiteral("#94a3b8"));
    add(lbl_dash_sdk, 10);

    // The mode pill, points pill and licence status share this one container, so the fitter can
    // move them between the rows as a single widget and their order and gaps stay intact.
    auto* licence = new QWidget(auth_banner);
    // From here add() fills the licence group instead of the first row. The remaining widgets of
    // the first row are therefore added to row directly.
    into = hbox(licence);
    dash_mode_pill = make_frame(licence, QStringLiteral("#09182d"), 8, 1, QStringLiteral("#0284c7"));
    auto* mode_lay = hbox(dash_mode_pill, 6, 1, 8, 1, 2);
    lbl_dash_mode_icon = make_label(dash_mode_pill, QStringLiteral("🕹️"), ui_font(9), QStringLiteral("#ffffff"));
    lbl_dash_mode_text = make_label(dash_mode_pill, QStringLiteral("Singleplayer"), ui_font(10, true),
                                    QStringLiteral("#38bdf8"));
    mode_lay->addWidget(lbl_dash_mode_icon);
    mode_lay->addWidget(lbl_dash_mode_text);
    add(dash_mode_pill, 10);
    add(make_label(licence, BAR, ui_font(11), QStringLiteral("#1e293b")), 10);
    dash_pts_pill = make_frame(licence, QStringLiteral("#062217"), 8, 1, QStringLiteral("#10b981"));
    auto* pts_lay = hbox(dash_pts_pill, 6, 1, 8, 1, 2);
    lbl_dash_pts_dot = make_label(dash_pts_pill, QStringLiteral("●"), ui_font(9), QStringLiteral("#34d399"));
    lbl_dash_points = make_label(dash_pts_pill, QStringLiteral("15 / 15 PCT"), mono_font(10, true),
                                 QStringLiteral("#34d399"));
    pts_lay->addWidget(lbl_dash_pts_dot);
    pts_lay->addWidget(lbl_dash_points);
    add(dash_pts_pill, 8);
    driver_status_lbl = make_label(licence, QString(), ui_font(10, true), QStringLiteral("#fbbf24"));
    driver_status_lbl->setContentsMargins(2, 0, 2, 0);
    add(driver_status_lbl, 0);
    // The group starts in the first row; at this point the second row holds nothing but its
    // stretch.
    row->addWidget(licence, 0, Qt::AlignVCenter);
    second_row->addStretch(1);

    // Takes up the free width, which keeps the sign-out button at the right edge of the band.
    row->addStretch(1);
    const Look out = button_look(QStringLiteral("#0a1120"), QStringLiteral("#7f1d1d"), QStringLiteral("#1e293b"), QStringLiteral("#cbd5e1"), 8);
    btn_logout = make_button(auth_banner, QStringLiteral("🚪 Deconectare"), ui_font(10, true), out, 110, 28);
    // The lambda keeps a reference to actions, so that object must outlive the button. With
    // view_dash as the context object, Qt drops the connection when the frame is destroyed.
    QObject::connect(btn_logout, &QPushButton::clicked, view_dash, [&actions] { actions.do_logout(); });
    row->addWidget(btn_logout, 0, Qt::AlignVCenter);
    col->addWidget(auth_banner);
    // The one rule given to the fitter names the licence group and the two rows it may stand in.
    // Anything else added to the header stays in its row unless it gets a rule or is put into that
    // group.
    m_fitter = new RowFitter(auth_banner, {RowFitter::move(licence, row, second_row)});
    col->addSpacing(8);

    // Live section: speed card, then the box matrix.
    auto* live = hbox(nullptr, 0, 0, 0, 0, 8);
    QFrame* speed = card(view_dash, 12);
    // The speed card keeps its width; when the window grows, the extra width goes to the box
    // matrix, which is added with stretch 1 below.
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
    // Describes one live box. The slot is the address of the member pointer that receives the
    // box's value label, so the loop below can fill four different members with the same code.
    struct BoxSpec {
        QString caption, caption_colour, initial, fg;
        QFont font;
        QLabel** slot;
    };
    // Listed row by row for the two by two grid. The loops read exactly four entries, so adding or
    // removing one means changing their bounds as well.
    const BoxSpec boxes[] = {
        {"🚛 CAMION & FLOTĂ", "#38bdf8", "Așteptare Joc...", "#ffffff", ui_font(13, true), &lbl_truck_name},
        {"🛡️ INTEGRITATE MARFĂ", "#10b981", "0.0% (100% SĂNĂTATE)", "#10b981", ui_font(14, true), &lbl_dmg},
        {"⚡ VITEZĂ MAX CURSĂ", "#fbbf24", "0.0 KM/H", "#ffffff", mono_font(15, true), &lbl_max_speed},
        {"⛽ COMBUSTIBIL & REZERVOR", "#ff2a55", "850 L (85%)", "#ffffff", mono_font(14, true), &lbl_fuel},
    };
    for (int r = 0; r < 2; ++r) {
        auto* line = hbox(nullptr, 0, 0, 0, 0, 6);
        for (int c = 0; c < 2; ++c) {
            // Row-major index: row 1, column 0 gives 1 * 2 + 0 = 2, the maximum speed box at the
            // lower left.
            const BoxSpec& spec = boxes[r * 2 + c];
            QFrame* box = card(view_dash, 10);
            // A fixed height keeps the four boxes level with one another whatever font their value
            // label uses.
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
    // Spare height beside the speed card gathers here, under the boxes, instead of pulling the two
    // lines apart.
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
    // Wrapping lets a long pair of city names run onto a second line; an unwrapped label would
    // raise the minimum width of the whole card.
    lbl_route_path->setWordWrap(true);
    mcol->addWidget(lbl_route_path);
    mcol->addSpacing(4);
    lbl_cargo_meta = make_label(mission, QStringLiteral("Marfă: -- | Distanță: -- km | Recompensă: -- €"), ui_font(11),
                                QStringLiteral("#94a3b8"));
    lbl_cargo_meta->setWordWrap(true);
    mcol->addWidget(lbl_cargo_meta);
    mcol->addSpacing(6);
    // Built with its texts in place, so showing it needs no more than a visibility change. It
    // stands directly above the progress bar.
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
    // A hidden widget takes no room in a Qt layout, so the card closes up until the banner is
    // shown and the progress bar then moves down.
    alert_disqualified_banner->hide();
    mcol->addWidget(alert_disqualified_banner);
    mcol->addSpacing(4);
    progress_route = new QProgressBar(mission);
    // Steps of a thousandth let the bar move in tenths of a per cent. show_route_progress
    // multiplies by the same 1000, so the two must change together.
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
    // The log is the one item of the column with a stretch factor, so it grows with the window,
    // while the minimum height above keeps some lines readable in a small one.
    col->addWidget(console, 1);
}

// Rounds to the nearest step: 0.4567 becomes 456.7 and then 457, and 1.0 becomes 1000, the full
// bar. The caller must keep the fraction in range, because QProgressBar ignores a value outside
// its limits: 1.2 would give 1200 and leave the bar where it was.
void DashboardView::show_route_progress(double fraction) {
    progress_route->setValue(static_cast<int>(std::lround(fraction * 1000)));
}

// Changes visibility alone; the title and text labels keep whatever they last held.
void DashboardView::set_disqualified_banner(bool shown) { alert_disqualified_banner->setVisible(shown); }

}  // namespace calvora::tracker::ui
