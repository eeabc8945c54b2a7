/*
 * Builds a panel of six wear rows with a strip for engine speed and fuel below them. A helper
 * makes each row and hands back only its value label, which the constructor keeps in a member so
 * the text can be replaced later. Everything starts at zero. The widgets belong to their Qt
 * parents, so the members are plain pointers that must not be used once the parent is gone.
 */
#include "ui/truck_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

namespace {

// One labelled value row of the diagnostics list; returns the value label.
QLabel* create_diag_row(QWidget* parent, QVBoxLayout* into, const QString& label_text,
                       const QString& val_text) {
    QFrame* row = make_frame(parent, QStringLiteral("#050913"), 8, 1, QStringLiteral("#141e30"));
    row->setFixedHeight(38);
    auto* lay = hbox(row, 14, 0, 14, 0);
    lay->addWidget(make_label(row, label_text, ui_font(12), QStringLiteral("#94a3b8")));
    // The stretch takes the spare width, holding the caption at the left and the value at the
    // right however long the value gets.
    lay->addStretch(1);
    QLabel* value = make_label(row, val_text, mono_font(12, true), QStringLiteral("#38bdf8"));
    lay->addWidget(value);
    into->addWidget(row);
    // The gap follows the last row too, so the six rows take 6 * (38 + 6) = 264 px in fixed
    // heights and gaps.
    into->addSpacing(6);
    return value;
}

}  // namespace

TruckView::TruckView(QWidget* parent) {
    view_truck = new QFrame(parent);
    QVBoxLayout* col = nullptr;
    // view_panel sets col to the layout that the rows and the strip are added to, so it must run
    // before them.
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
    // Made without a widget because addLayout nests it in col. Its side margins of 20 match those
    // of the block above, which lines the strip up with the rows.
    auto* wrap = hbox(nullptr, 20, 16, 20, 10);
    wrap->addWidget(strip);
    col->addLayout(wrap);
    // Takes the spare height, so the rows and strip stay together at the top of a tall window.
    col->addStretch(1);
}

}  // namespace calvora::tracker::ui
