// The cockpit look: fonts, colours and per-widget style sheets built from a few properties,
// so a widget's colours can be changed (and read back) one value at a time.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QWidget;
class QLabel;
class QFrame;
class QPushButton;
class QPainter;
class QStyleOption;

namespace calvora::tracker::ui {

// The design's families mapped to what a Linux desktop carries.
inline const QString SANS_FAMILY = QStringLiteral("Noto Sans");
inline const QString MONO_FAMILY = QStringLiteral("DejaVu Sans Mono");

// Widget fonts are sized in pixels, as the design's sizes are.
QFont ui_font(int px, bool bold = false);
QFont mono_font(int px, bool bold = false);

// Fusion with a dark palette, emoji fallback and the few global rules (scroll bars, dialogs).
void apply_dark_theme(QApplication& app);

// Style properties a widget carries. Empty colour = not set (transparent background, no border).
struct Look {
    QString fg;
    QString bg;
    QString hover;
    QString border;
    int border_width = 0;
    int radius = 0;
    int pad_h = 0;
    int pad_v = 0;
};

void set_look(QWidget* w, const Look& look);
// Only records the properties, for widgets that a parent's style sheet colours (many alike).
void record_look(QWidget* w, const Look& look);
Look look_of(const QWidget* w);

// One-value changes; each rebuilds the widget's style sheet.
void set_fg(QWidget* w, const QString& colour);
void set_bg(QWidget* w, const QString& colour);
void set_border_colour(QWidget* w, const QString& colour);
void set_hover(QWidget* w, const QString& colour);
QString fg_of(const QWidget* w);
QString bg_of(const QWidget* w);
QString border_of(const QWidget* w);

// Small builders for the recurring pieces.
QFrame* make_frame(QWidget* parent, const QString& bg, int radius = 0, int border_width = 0,
                   const QString& border = {});
QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& fg,
                   const QString& bg = {});
QPushButton* make_button(QWidget* parent, const QString& text, const QFont& font, const Look& look,
                         int w = 0, int h = 0);

// Button texts are shown as given: "&" is a plain character, never a shortcut marker.
void set_button_text(QPushButton* b, const QString& text);
QString button_text(const QPushButton* b);

// A check box's box: outline in the border colour (hover colour under the mouse) when clear,
// filled with the ticked colour (the look's background) and a white tick when ticked.
void draw_check_box(const QStyleOption* option, QPainter* painter, const Look& look);

// Text in a label together with its colour: the usual pair that logic hands to a view.
void set_text_colour(QLabel* label, const QString& text, const QString& colour);

}  // namespace calvora::tracker::ui
