/*
 * Builds the shift panel once, with starting texts: two lines of figures at the top and a log box
 * below. Nothing here counts time or distance or writes to the log; the widgets are public so that
 * code outside the view can update them.
 */
#include "ui/shift_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "ui/pieces.h"

namespace calvora::tracker::ui {

ShiftView::ShiftView(QWidget* parent) {
    view_shift = new QFrame(parent);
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
    // The caption sits directly in the column, so it carries the 20 pixel side inset itself.
    cap->setContentsMargins(20, 10, 20, 4);
    col->addWidget(cap);
    shift_console = log_box(panel);
    auto* wrap = hbox(nullptr, 20, 0, 20, 20);
    wrap->addWidget(shift_console);
    // The one item with a stretch factor: extra height goes to the log.
    col->addLayout(wrap, 1);
}

}  // namespace calvora::tracker::ui
