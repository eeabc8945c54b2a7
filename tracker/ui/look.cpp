// Style sheets generated from a widget's look properties.
#include "ui/look.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextEdit>

namespace calvora::tracker::ui {

namespace {

// Keys of the dynamic properties in which a widget carries its Look. record_look writes them and
// look_of reads them, so both must use the same set.
const char* P_FG = "cv_fg";
const char* P_BG = "cv_bg";
const char* P_HOVER = "cv_hover";
const char* P_BORDER = "cv_border";
const char* P_BORDER_W = "cv_border_w";
const char* P_RADIUS = "cv_radius";
const char* P_PAD_H = "cv_pad_h";
const char* P_PAD_V = "cv_pad_v";
constexpr int CHECK_BOX_SIZE = 18;

// Turns the box part of a Look into declarations without a selector. Background #0c111c, radius 10
// and a 1 pixel border in #1e293b give "background:#0c111c;border:1px solid
// #1e293b;border-radius:10px;".
QString box_rules(const Look& l) {
    QString s;
    s += QStringLiteral("background:%1;").arg(l.bg.isEmpty() ? QStringLiteral("transparent") : l.bg);
    // A border needs both a width and a colour; with either missing, an explicit none also removes
    // the frame the base style would draw.
    if (l.border_width > 0 && !l.border.isEmpty())
        s += QStringLiteral("border:%1px solid %2;").arg(l.border_width).arg(l.border);
    else
        s += QStringLiteral("border:none;");
    if (l.radius > 0) s += QStringLiteral("border-radius:%1px;").arg(l.radius);
    // Style sheets name the vertical padding first, hence pad_v before pad_h: pad_h 8 alone gives
    // "padding:0px 8px;".
    if (l.pad_h > 0 || l.pad_v > 0) s += QStringLiteral("padding:%1px %2px;").arg(l.pad_v).arg(l.pad_h);
    return s;
}

QString colour_rule(const Look& l) {
    return l.fg.isEmpty() ? QString() : QStringLiteral("color:%1;").arg(l.fg);
}

// Picks the selector by widget class. Labels and text edits are QFrames too, so their tests must
// come before the plain-frame fallback at the end.
QString sheet_for(const QWidget* w, const Look& l) {
    const QString box = box_rules(l);
    const QString fg = colour_rule(l);
    if (qobject_cast<const QPushButton*>(w)) {
        // Read only while the sheet is built, so cv_left must be set before set_look. Its left
        // padding follows the box rules and therefore overrides their padding on that side.
        const bool left = w->property("cv_left").toBool();
        QString s = QStringLiteral("QPushButton{%1%2%3}").arg(box, fg,
                        left ? QStringLiteral("text-align:left;padding-left:12px;") : QString());
        if (!l.hover.isEmpty()) s += QStringLiteral("QPushButton:hover{background:%1;}").arg(l.hover);
        return s;
    }
    if (qobject_cast<const QCheckBox*>(w)) {
        const QString on = l.bg.isEmpty() ? QStringLiteral("#1f6aa5") : l.bg;
        const QString edge = l.border.isEmpty() ? QStringLiteral("#565b5e") : l.border;
        // The box itself is drawn by CockpitStyle (a style-sheet indicator loses its tick mark).
        (void)on;
        (void)edge;
        // Only the text colour enters the sheet. The colours of the box reach draw_check_box
        // through the recorded properties, and an indicator rule here would take the drawing away
        // from CockpitStyle.
        return QStringLiteral("QCheckBox{%1background:transparent;spacing:6px;}").arg(fg);
    }
    if (qobject_cast<const QLineEdit*>(w)) return QStringLiteral("QLineEdit{%1%2}").arg(box, fg);
    if (qobject_cast<const QPlainTextEdit*>(w)) return QStringLiteral("QPlainTextEdit{%1%2}").arg(box, fg);
    if (qobject_cast<const QTextEdit*>(w)) return QStringLiteral("QTextEdit{%1%2}").arg(box, fg);
    if (qobject_cast<const QProgressBar*>(w)) {
        // For a progress bar the foreground is the fill of the chunk, and the percentage text is
        // hidden by making it transparent. The two-string arg fills %1 and %2, and the radius then
        // takes %3.
        return QStringLiteral("QProgressBar{%1color:transparent;}"
                              "QProgressBar::chunk{background:%2;border-radius:%3px;}")
            .arg(box, l.fg.isEmpty() ? QStringLiteral("#1f6aa5") : l.fg)
            .arg(l.radius);
    }
    if (qobject_cast<const QLabel*>(w)) return QStringLiteral("QLabel{%1%2}").arg(box, fg);
    // Plain frames: the class selector keeps the rules off the labels inside.
    return QStringLiteral(".%1{%2}").arg(QString::fromLatin1(w->metaObject()->className()), box);
}

// Rebuilds the complete sheet from the recorded properties and replaces the previous one, so a
// style sheet set by hand on the same widget is lost.
void restyle(QWidget* w) { w->setStyleSheet(sheet_for(w, look_of(w))); }

}  // namespace

void draw_check_box(const QStyleOption* option, QPainter* painter, const Look& look) {
    const bool ticked = option->state & QStyle::State_On;
    const bool hover = option->state & QStyle::State_MouseOver;
    // An unset colour falls back to a default here, because an empty string would make an invalid
    // QColor.
    const QColor on(look.bg.isEmpty() ? QStringLiteral("#1f6aa5") : look.bg);
    QColor edge(look.border.isEmpty() ? QStringLiteral("#565b5e") : look.border);
    if (hover && !look.hover.isEmpty()) edge = QColor(look.hover);
    // The inset of 1 leaves room for the antialiased edge: an 18 x 18 rectangle at the origin
    // becomes a 16 x 16 box starting at (1, 1).
    const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
    // The caller goes on using this painter, so the pen, brush and render hint changed below are
    // put back by restore().
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (ticked) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(hover && !look.hover.isEmpty() ? QColor(look.hover) : on);
        painter->drawRoundedRect(box, 5, 5);
        QPen tick(QColor(QStringLiteral("#ffffff")), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter->setPen(tick);
        const qreal x = box.x(), y = box.y(), w = box.width(), h = box.height();
        // The corners of the tick are fractions of the box, so it scales with the indicator. In
        // the 16 x 16 box at (1, 1) they are about (4.8, 9.3), (7.9, 12.4) and (13.3, 5.8).
        const QPointF mark[] = {{x + w * 0.24, y + h * 0.52}, {x + w * 0.43, y + h * 0.71}, {x + w * 0.77, y + h * 0.30}};
        painter->drawPolyline(mark, 3);
    } else {
        painter->setPen(QPen(edge, 2));
        painter->setBrush(Qt::NoBrush);
        // The 2 pixel pen is centred on the path. Shrinking the path to 1.5..16.5 keeps the stroke
        // within 0.5..17.5, inside the 18 pixel indicator.
        painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
    painter->restore();
}

namespace {

// Fusion, with passwords masked by a bullet as the design shows them, and check boxes drawn
// as the cockpit's 18 x 18 rounded boxes: an outline when clear, filled with the widget's
// ticked colour and a white tick when ticked.
class CockpitStyle : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style and falls back to it for whatever is not
    // overridden here.
    CockpitStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* ret) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, ret);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // The widget test limits the size to real check boxes; other indicators, such as those in
        // item views, keep Fusion's metrics. A null widget fails the cast and also takes the base
        // path.
        if ((metric == PM_IndicatorWidth || metric == PM_IndicatorHeight) && qobject_cast<const QCheckBox*>(widget))
            return CHECK_BOX_SIZE;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox && qobject_cast<const QCheckBox*>(widget)) {
            // The Look is read from the widget at each paint, so the box follows the properties as
            // they are at that moment.
            draw_check_box(option, painter, look_of(widget));
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

}  // namespace

// The size must be above 0; Qt ignores other pixel sizes with a warning.
QFont ui_font(int px, bool bold) {
    QFont f(SANS_FAMILY);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

QFont mono_font(int px, bool bold) {
    QFont f(MONO_FAMILY);
    // The hint steers font matching to another fixed-width font when the named family is not
    // installed.
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(px);
    f.setBold(bold);
    return f;
}

void apply_dark_theme(QApplication& app) {
    // The application takes ownership of the style object.
    app.setStyle(new CockpitStyle);
    // Emoji in texts come from the colour emoji font whatever family a widget asks for.
    QFont::insertSubstitutions(SANS_FAMILY, {QStringLiteral("Noto Color Emoji")});
    QFont::insertSubstitutions(MONO_FAMILY, {QStringLiteral("Noto Color Emoji")});
    // Fonts requested under these two family names resolve to the families used here when the
    // named ones are absent.
    QFont::insertSubstitution(QStringLiteral("Segoe UI"), SANS_FAMILY);
    QFont::insertSubstitution(QStringLiteral("Consolas"), MONO_FAMILY);
    app.setFont(ui_font(13));

    QPalette p;
    p.setColor(QPalette::Window, QColor("#0b0e14"));
    p.setColor(QPalette::WindowText, QColor("#dce4ee"));
    p.setColor(QPalette::Base, QColor("#1d1e1e"));
    p.setColor(QPalette::AlternateBase, QColor("#2b2b2b"));
    p.setColor(QPalette::Text, QColor("#dce4ee"));
    p.setColor(QPalette::Button, QColor("#1f6aa5"));
    p.setColor(QPalette::ButtonText, QColor("#dce4ee"));
    p.setColor(QPalette::Highlight, QColor("#1f6aa5"));
    p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
    p.setColor(QPalette::ToolTipBase, QColor("#070b14"));
    p.setColor(QPalette::ToolTipText, QColor("#dce4ee"));
    p.setColor(QPalette::PlaceholderText, QColor("#52607a"));
    // The calls without a group set a role for all groups, so this disabled colour must come after
    // the general ButtonText or it would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#64748b"));
    app.setPalette(p);

    // A message box creates its own labels and buttons, so selectors style them here instead of
    // set_look. Where rules conflict, a sheet set on the widget itself wins over this one.
    app.setStyleSheet(QStringLiteral(
        "QMessageBox{background:#0b0e14;}"
        "QMessageBox QLabel{color:#dce4ee;}"
        "QMessageBox QPushButton{background:#1f6aa5;color:#ffffff;border:none;border-radius:6px;"
        "padding:6px 18px;min-width:64px;}"
        "QMessageBox QPushButton:hover{background:#144870;}"
        "QScrollArea{background:transparent;border:none;}"
        "QScrollBar:vertical{background:transparent;width:12px;margin:2px;}"
        "QScrollBar::handle:vertical{background:#1e293b;border-radius:5px;min-height:24px;}"
        "QScrollBar::handle:vertical:hover{background:#334155;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}"
        "QToolTip{background:#070b14;color:#dce4ee;border:1px solid #1e293b;}"));
}

// Writes all eight values, empty ones included, so nothing of an earlier Look remains. The style
// sheet is not touched.
void record_look(QWidget* w, const Look& l) {
    w->setProperty(P_FG, l.fg);
    w->setProperty(P_BG, l.bg);
    w->setProperty(P_HOVER, l.hover);
    w->setProperty(P_BORDER, l.border);
    w->setProperty(P_BORDER_W, l.border_width);
    w->setProperty(P_RADIUS, l.radius);
    w->setProperty(P_PAD_H, l.pad_h);
    w->setProperty(P_PAD_V, l.pad_v);
}

// Replaces the whole Look rather than merging it. Recording comes first because restyle reads the
// values back from the properties.
void set_look(QWidget* w, const Look& l) {
    record_look(w, l);
    // A style-sheet radius larger than half the height is dropped (square corners), where the
    // design's toolkit rounds the short pills fully: keep rounded frames at least 2 x radius tall.
    const bool plain_frame = !qobject_cast<QLabel*>(w) && !qobject_cast<QAbstractButton*>(w) &&
                             qobject_cast<QFrame*>(w);
    // Radius 12 raises the minimum height to 24. A frame whose maximum is lower, say fixed at 20,
    // is left alone, and a smaller radius later does not lower the minimum again.
    if (plain_frame && l.radius > 0 && w->minimumHeight() < 2 * l.radius && w->maximumHeight() >= 2 * l.radius)
        w->setMinimumHeight(2 * l.radius);
    restyle(w);
}

// A property that was never set converts to an empty string or 0, so an unstyled widget yields a
// default Look.
Look look_of(const QWidget* w) {
    Look l;
    l.fg = w->property(P_FG).toString();
    l.bg = w->property(P_BG).toString();
    l.hover = w->property(P_HOVER).toString();
    l.border = w->property(P_BORDER).toString();
    l.border_width = w->property(P_BORDER_W).toInt();
    l.radius = w->property(P_RADIUS).toInt();
    l.pad_h = w->property(P_PAD_H).toInt();
    l.pad_v = w->property(P_PAD_V).toInt();
    return l;
}

void set_fg(QWidget* w, const QString& c) {
    Look l = look_of(w);
    // An unchanged colour returns early, which spares Qt from parsing and applying the same sheet
    // again.
    if (l.fg == c) return;
    l.fg = c;
    set_look(w, l);
}

void set_bg(QWidget* w, const QString& c) {
    Look l = look_of(w);
    if (l.bg == c) return;
    l.bg = c;
    set_look(w, l);
}

// The colour shows only if the recorded border width is above 0, since box_rules needs both.
void set_border_colour(QWidget* w, const QString& c) {
    Look l = look_of(w);
    if (l.border == c) return;
    l.border = c;
    set_look(w, l);
}

// Hover has a visible effect on push buttons, through their :hover rule, and on check boxes,
// through draw_check_box; the other sheets leave it out.
void set_hover(QWidget* w, const QString& c) {
    Look l = look_of(w);
    l.hover = c;
    set_look(w, l);
}

QString fg_of(const QWidget* w) { return w->property(P_FG).toString(); }
QString bg_of(const QWidget* w) { return w->property(P_BG).toString(); }
QString border_of(const QWidget* w) { return w->property(P_BORDER).toString(); }

// The parent owns the new frame. A border appears only when both border_width and border are
// given.
QFrame* make_frame(QWidget* parent, const QString& bg, int radius, int border_width, const QString& border) {
    auto* f = new QFrame(parent);
    Look l;
    l.bg = bg;
    l.radius = radius;
    l.border_width = border_width;
    l.border = border;
    set_look(f, l);
    return f;
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font, const QString& fg, const QString& bg) {
    auto* label = new QLabel(text, parent);
    // The generated sheets contain no font rules, so the font set here stays in force through
    // later colour changes.
    label->setFont(font);
    Look l;
    l.fg = fg;
    l.bg = bg;
    set_look(label, l);
    return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, const QFont& font, const Look& look, int w, int h) {
    auto* b = new QPushButton(parent);
    set_button_text(b, text);
    b->setFont(font);
    b->setCursor(Qt::PointingHandCursor);
    // Without focus, a click does not take the typing cursor out of a text field, and Tab skips
    // the button.
    b->setFocusPolicy(Qt::NoFocus);
    // The width is the least the button takes: a longer text (a state such as "[DESCHIS]")
    // widens it instead of being cut.
    if (w > 0) {
        b->setMinimumWidth(w);
        // Fixed keeps the layout from stretching the button beyond the larger of w and its text's
        // hint. With w = 0 the default policy stays and a column can stretch it.
        b->setSizePolicy(QSizePolicy::Fixed, b->sizePolicy().verticalPolicy());
    }
    if (h > 0) b->setFixedHeight(h);
    set_look(b, look);
    return b;
}

void set_button_text(QPushButton* b, const QString& text) {
    QString shown = text;
    // Qt reads a single & as a shortcut marker and draws && as one &, so "A & B" is stored as "A
    // && B".
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    b->setText(shown);
}

// Undoes the doubling of set_button_text, so callers compare against the text they passed in. Text
// set directly with setText may come back changed.
QString button_text(const QPushButton* b) {
    QString t = b->text();
    t.replace(QStringLiteral("&&"), QStringLiteral("&"));
    return t;
}

// Both halves skip unchanged values, so repeating the same text and colour causes neither a
// relayout nor a new style sheet.
void set_text_colour(QLabel* label, const QString& text, const QString& colour) {
    if (label->text() != text) label->setText(text);
    set_fg(label, colour);
}

}  // namespace calvora::tracker::ui
