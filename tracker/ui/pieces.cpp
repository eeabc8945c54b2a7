/*
 * Builds the recurring widgets by creating a Qt object, filling a Look and handing it to set_look,
 * which records it and generates the style sheet. Larger pieces are put together from the smaller
 * ones with make_frame, make_label and the box layouts. Widgets belong to the parent passed in,
 * and the returned pointers serve for further set-up. Properties that shape the sheet must be set
 * before set_look runs.
 */
#include "ui/pieces.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace calvora::tracker::ui {

// With a parent the layout is installed on that widget, which must not have one yet; with nullptr
// the caller adds it to another layout, which takes ownership. Explicit zeros replace the style's
// default margins and spacing.
QHBoxLayout* hbox(QWidget* parent, int l, int t, int r, int b, int spacing) {
    auto* lay = new QHBoxLayout(parent);
    lay->setContentsMargins(l, t, r, b);
    lay->setSpacing(spacing);
    return lay;
}

QVBoxLayout* vbox(QWidget* parent, int l, int t, int r, int b, int spacing) {
    auto* lay = new QVBoxLayout(parent);
    lay->setContentsMargins(l, t, r, b);
    lay->setSpacing(spacing);
    return lay;
}

Look button_look(const QString& bg, const QString& hover, const QString& border, const QString& fg, int radius) {
    Look l;
    l.bg = bg;
    l.hover = hover;
    l.border = border;
    // The width follows from the colour: an empty border gives 0, any other gives 1. Callers
    // wanting a thicker line change it afterwards, as entry does.
    l.border_width = border.isEmpty() ? 0 : 1;
    l.fg = fg;
    l.radius = radius;
    return l;
}

// set_look raises the minimum height for plain frames but not for labels, so the radius must fit
// within half the height that the text and pad_v produce.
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

QFrame* emblem(QWidget* parent) {
    QFrame* e = make_frame(parent, QStringLiteral("#2b0a11"), 10, 1, QStringLiteral("#ff2a55"));
    e->setFixedSize(36, 36);
    auto* lay = hbox(e);
    auto* bolt = make_label(e, QStringLiteral("⚡"), ui_font(18), QStringLiteral("#ff2a55"));
    bolt->setAlignment(Qt::AlignCenter);
    lay->addWidget(bolt);
    return e;
}

QFrame* card(QWidget* parent, int radius) { return make_frame(parent, CARD_BG, radius, 1, CARD_BORDER); }

QPlainTextEdit* log_box(QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setFont(mono_font(10));
    // The native frame is off because the border comes from the style sheet.
    box->setFrameShape(QFrame::NoFrame);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Click focus allows text to be selected and copied while keeping the box out of the Tab
    // order.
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
    // Replaces the 1 pixel border that button_look derived from the colour.
    l.border_width = 2;
    l.pad_h = 8;
    set_look(e, l);
    return e;
}

QPushButton* left_button(QWidget* parent, const QString& text, const QFont& font, const Look& look, int h) {
    auto* b = new QPushButton(parent);
    set_button_text(b, text);
    // Must precede set_look: sheet_for reads this flag while building the sheet, and a later
    // change would wait for the next restyle.
    b->setProperty("cv_left", true);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedHeight(h);
    set_look(b, look);
    return b;
}

// Both output pointers are written unconditionally, so neither may be null.
QFrame* header_band(QWidget* view, const QString& title, const QString& title_colour, const QString& line,
                    QLabel** line_label, QHBoxLayout** row) {
    QFrame* header = make_frame(view, QStringLiteral("#0c111c"), 10, 1, QStringLiteral("#1e293b"));
    *row = hbox(header, 16, 12, 16, 12);
    // The column starts without a parent and is adopted by addLayout below; its stretch of 1
    // pushes whatever the caller adds to the row to the right.
    auto* left = vbox(nullptr);
    left->addWidget(make_label(header, title, ui_font(14, true), title_colour));
    *line_label = make_label(header, line, ui_font(11), QStringLiteral("#7a8fa9"));
    left->addWidget(*line_label);
    (*row)->addLayout(left, 1);
    return header;
}

// Installs a layout on the view, so the view must not have one yet. The column handed back through
// inner, which must not be null, already holds the title, and added content lands below it.
QFrame* view_panel(QFrame* view, const QString& title, QVBoxLayout** inner) {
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

}  // namespace calvora::tracker::ui
