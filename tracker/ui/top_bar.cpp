#include "ui/top_bar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "ui/pieces.h"
#include "ui/row_fitter.h"

namespace calvora::tracker::ui {

TopBar::TopBar(QWidget* parent, const QString& version, WindowActions& actions) {
    bar = make_frame(parent, QStringLiteral("#070b14"), 0, 1, QStringLiteral("#152033"));
    bar->setFixedHeight(62);
    auto* row = hbox(bar, 18, 10, 16, 10, 0);
    // Gaps between the pieces, narrowed first when the window is too small for the full bar.
    std::vector<std::pair<QSpacerItem*, int>> gaps;
    const auto gap = [&gaps](QBoxLayout* into, int width) {
        auto* g = new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        into->addItem(g);
        gaps.emplace_back(g, width);
    };

    // Brand block: the emblem, the name with the speed-rule pill beside it, and the tagline
    // under both. The pill stands on the name's line so that the tagline's width is not added
    // to the row: at the default 980 px every piece of the bar fits without hiding any.
    row->addWidget(emblem(bar));
    gap(row, 12);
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
    gap(line, 12);

    // Speed-rule pill.
    QFrame* rule = make_frame(brand, QStringLiteral("#181105"), 12, 1, QStringLiteral("#f59e0b"));
    auto* rule_lay = hbox(rule, 14, 2, 14, 2);
    QLabel* rule_text = make_label(rule, QStringLiteral("🛡️ VITEZĂ MAX: 95 KM/H • AVERTIZARE 91+"), ui_font(11, true),
                                   QStringLiteral("#fbbf24"));
    rule_lay->addWidget(rule_text);
    line->addWidget(rule, 0, Qt::AlignVCenter);
    line->addStretch(1);
    brand_col->addStretch(1);
    brand_col->addLayout(line);
    QLabel* tagline = make_label(brand, QStringLiteral("NEXT-GEN GAMING COCKPIT // 2026 EDITION"), mono_font(9, true),
                                 QStringLiteral("#64748b"));
    brand_col->addWidget(tagline);
    brand_col->addStretch(1);
    row->addWidget(brand);
    row->addStretch(1);

    // Right group, read from the left: capsule, RigPhone, HUD, version.
    conn_capsule = make_frame(bar, QStringLiteral("#061a12"), 12, 1, QStringLiteral("#059669"));
    conn_capsule->setObjectName(QStringLiteral("conn_capsule"));
    auto* cap_lay = hbox(conn_capsule, 12, 2, 12, 2);
    conn_lbl = make_label(conn_capsule, QStringLiteral("● TELEMETRIE: STANDBY"), ui_font(11, true),
                          QStringLiteral("#34d399"));
    cap_lay->addWidget(conn_lbl);
    row->addWidget(conn_capsule, 0, Qt::AlignVCenter);
    gap(row, 8);

    const Look phone = button_look(QStringLiteral("#0e172a"), QStringLiteral("#1e293b"), QStringLiteral("#16a34a"), QStringLiteral("#22c55e"), 8);
    btn_phone_toggle = make_button(bar, QStringLiteral("📱 RigPhone [INS]"), ui_font(11, true), phone, 115, 32);
    QObject::connect(btn_phone_toggle, &QPushButton::clicked, bar, [&actions] { actions.toggle_cabphone(); });
    row->addWidget(btn_phone_toggle, 0, Qt::AlignVCenter);
    gap(row, 6);

    Look hud = phone;
    hud.border = QStringLiteral("#0284c7");
    hud.fg = QStringLiteral("#38bdf8");
    btn_overlay_toggle = make_button(bar, QStringLiteral("🖥️ HUD [F9]"), ui_font(11, true), hud, 115, 32);
    QObject::connect(btn_overlay_toggle, &QPushButton::clicked, bar, [&actions] { actions.toggle_overlay(); });
    row->addWidget(btn_overlay_toggle, 0, Qt::AlignVCenter);
    gap(row, 6);

    QFrame* ver = make_frame(bar, QStringLiteral("#0a1120"), 12, 1, QStringLiteral("#1e293b"));
    auto* ver_lay = hbox(ver, 10, 2, 10, 2);
    QLabel* ver_text = make_label(ver, QStringLiteral("v%1 // CLIENT").arg(version), mono_font(11, true),
                                  QStringLiteral("#64748b"));
    ver_lay->addWidget(ver_text);
    row->addWidget(ver, 0, Qt::AlignVCenter);

    // With the longest capsule text and a "[DESCHIS]" button the bar needs about 1050 px; a
    // narrower window first narrows the gaps and the outer margins, then takes the bar's texts
    // one pixel smaller, then one more. Nothing is hidden and no text is cut.
    RowFitter::Step narrow_gaps;
    narrow_gaps.saving = [gaps] {
        int sum = 18 + 16 - 2 * 8;
        for (const auto& [item, normal] : gaps) sum += normal - normal / 2;
        return sum;
    };
    narrow_gaps.apply = [gaps, row](bool take) {
        // Renewing a step already taken must change nothing: a layout pass here would ask for
        // another fit, and so on without end.
        const QMargins margins = take ? QMargins(8, 10, 8, 10) : QMargins(18, 10, 16, 10);
        if (row->contentsMargins() == margins) return;
        for (const auto& [item, normal] : gaps)
            item->changeSize(take ? normal / 2 : normal, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        row->setContentsMargins(margins);
        row->invalidate();
    };
    const std::vector<QWidget*> texts = {cal, vora, vtc, tagline, rule_text, conn_lbl, btn_phone_toggle,
                                         btn_overlay_toggle, ver_text};
    m_fitter = new RowFitter(bar, {narrow_gaps, RowFitter::shrink(texts, 1), RowFitter::shrink(texts, 2)});
}

}  // namespace calvora::tracker::ui
