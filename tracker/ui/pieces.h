// The recurring pieces the screens are built from: boxes without margins, cards, badges,
// entries, log boxes and the looks of their buttons.
#pragma once

#include <QString>

#include "ui/look.h"

class QFont;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace calvora::tracker::ui {

inline const QString CARD_BG = QStringLiteral("#080e1a");
inline const QString CARD_BORDER = QStringLiteral("#1a263c");
inline const QString BAR = QStringLiteral("│");

QHBoxLayout* hbox(QWidget* parent, int l = 0, int t = 0, int r = 0, int b = 0, int spacing = 0);
QVBoxLayout* vbox(QWidget* parent, int l = 0, int t = 0, int r = 0, int b = 0, int spacing = 0);

Look button_look(const QString& bg, const QString& hover, const QString& border, const QString& fg, int radius);

// A label with its own background and padding (badges, pills without a frame).
QLabel* badge(QWidget* parent, const QString& text, const QFont& font, const QString& fg, const QString& bg,
              int radius, int pad_h, int pad_v);
// The 36 x 36 emblem with the lightning bolt, shared by the top bar and the login header.
QFrame* emblem(QWidget* parent);
QFrame* card(QWidget* parent, int radius);
QPlainTextEdit* log_box(QWidget* parent);
QLineEdit* entry(QWidget* parent, int height, int font_px);
// A left-aligned tool button of the sidebar.
QPushButton* left_button(QWidget* parent, const QString& text, const QFont& font, const Look& look, int h);
// The header band of a list view: a bold title with a grey line under it (`line_label`); the
// band's `row` takes what goes on the right (a badge, buttons).
QFrame* header_band(QWidget* view, const QString& title, const QString& title_colour, const QString& line,
                    QLabel** line_label, QHBoxLayout** row);
// The framed panel of a secondary view with its red title; `inner` receives the panel's column.
QFrame* view_panel(QFrame* view, const QString& title, QVBoxLayout** inner);

}  // namespace calvora::tracker::ui
