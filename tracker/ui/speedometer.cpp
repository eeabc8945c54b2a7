// Drawing of the speed dial with QPainter. Angles are clockwise on screen; QPainter's arcs run
// counter-clockwise in 1/16 degree, hence the negated start and span.
#include "ui/speedometer.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>
#include <string_view>

#include "core/driving_rules.h"
#include "ui/look.h"

namespace calvora::tracker::ui {

namespace {

constexpr double PI = 3.14159265358979323846;
// The dial's centre is a fixed distance from the top, whatever the widget's height. The status
// line is centred at CY + 88 = 190, so the widget must be taller than that.
constexpr double CY = 102.0;
constexpr double R = 78.0;
constexpr double READOUT_GAP = 3.0;  // pixels between the readout's digits and "KM/H"
// The scale starts at the lower left (140) and ends at 140 + 260 = 400, the same as 40, at the
// lower right. The 100 degrees left open at the bottom make room for the readout.
constexpr double START = 140.0;
constexpr double SWEEP = 260.0;
constexpr double MAX_KMH = 120.0;

// Screen y grows downwards, so adding the sine makes angles run clockwise: 90 lies straight below
// the centre.
QPointF polar(double cx, double cy, double r, double deg) {
    const double a = deg * PI / 180.0;
    return {cx + r * std::cos(a), cy + r * std::sin(a)};
}

void arc(QPainter& p, double cx, double cy, double r, double from_deg, double span_deg, const QColor& c,
         double width) {
    QPen pen(c, width);
    // Qt's default square cap would lengthen a 14 pixel wide arc by 7 pixels at both ends, past
    // the speeds it marks.
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF rect(cx - r, cy - r, 2 * r, 2 * r);
    // The full scale, 140 with a span of 260, becomes -2240 and -4160.
    p.drawArc(rect, static_cast<int>(std::lround(-from_deg * 16)), static_cast<int>(std::lround(-span_deg * 16)));
}

void centred_text(QPainter& p, const QPointF& at, const QString& text, const QFont& font, const QColor& c) {
    p.setFont(font);
    p.setPen(c);
    const QRectF box(at.x() - 100, at.y() - 30, 200, 60);
    p.drawText(box, Qt::AlignCenter, text);
}

// Draws `text` with the vertical middle of `ink` (its glyphs' box, relative to the baseline) at
// at.y() and its advance centred on at.x().
void ink_centred_text(QPainter& p, const QPointF& at, const QString& text, const QFont& font, const QRectF& ink,
                      const QColor& c) {
    p.setFont(font);
    p.setPen(c);
    const double advance = QFontMetricsF(font).horizontalAdvance(text);
    // drawText takes the baseline here. Ink reaching from -18 to 0 has its centre at -9, so the
    // baseline goes 9 pixels below at.y().
    p.drawText(QPointF(at.x() - advance / 2, at.y() - ink.center().y()), text);
}

// Canvas texts are given in points like the design's drawing fonts, taken at 96 dots per inch
// and set in pixels: the dial's geometry is in pixels, so a desktop's larger text setting must
// not grow its texts over the needle and each other.
QFont point_font(const QString& family, int pt) {
    QFont f(family);
    // 8 points become 10.67, rounded to 11 pixels; 25 points become 33.
    f.setPixelSize(static_cast<int>(std::lround(pt * 96.0 / 72.0)));
    f.setBold(true);
    return f;
}

}  // namespace

// Linear and not capped: 0 gives 140, 60 gives 270 (straight up), 120 gives 400.
double gauge_angle(double kmh) { return START + SWEEP * kmh / MAX_KMH; }

GaugeFrame gauge_frame(double s, const std::string& gear) {
    GaugeFrame f;
    f.speed = s;
    // Tested from the highest band down. The first test is strict and the second includes its
    // bound, so a speed exactly at the limit still gets the warning; exactly 50 is still standby.
    if (s > core::SPEED_LIMIT_KMH) {
        f.neon = "#f43f5e"; f.glow = "#5c0819"; f.outer_glow = "#9f1239";
        f.status = "⛔ LIMITĂ DEPĂȘITĂ (>95)";
    } else if (s >= core::SPEED_WARNING_KMH) {
        f.neon = "#fbbf24"; f.glow = "#451a03"; f.outer_glow = "#b45309";
        f.status = "⚠️ AVERTIZARE VITEZĂ (91+)";
    } else if (s > 50.0) {
        f.neon = "#ff2a55"; f.glow = "#4c0519"; f.outer_glow = "#881337";
        f.status = "● RADAR ACTIV // CALVORA";
    } else {
        f.neon = "#00f0ff"; f.glow = "#042f2e"; f.outer_glow = "#0e7490";
        f.status = "● STANDBY // CALVORA";
    }
    // Beyond the scale the arc and needle stop at its end while the readout goes on: 130 gives
    // fraction 1.0 and the text "130".
    f.fraction = std::min(s / MAX_KMH, 1.0);
    f.sweep_deg = f.fraction * SWEEP;
    // Half a degree is about 0.23 km/h; below that no arc is drawn.
    f.active_arc = f.sweep_deg > 0.5;
    f.needle_deg = START + f.fraction * SWEEP;
    // Cut off, not rounded: 94.9 reads "94".
    f.readout = std::to_string(static_cast<long long>(std::trunc(s)));
    f.gear = gear;
    f.gear_colour = gear == "N" ? "#94a3b8" : "#00f0ff";
    return f;
}

RealisticTruckSpeedometer::RealisticTruckSpeedometer(QWidget* parent, int width, int height, const QString& background)
    : QWidget(parent), m_width(width), m_height(height), m_background(background) {
    setFixedSize(width, height);
    setFocusPolicy(Qt::NoFocus);
    // Qt no longer clears the widget before painting, so draw_gauge must fill the whole area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Each call covers 45% of the remaining difference: from 0 towards 80 the dial shows 36, then
// 55.8, and it lands on the target once within 0.2. No timer runs here, so the needle moves only
// as long as samples keep coming, even unchanged ones.
void RealisticTruckSpeedometer::set_speed(double speed, const std::string& gear) {
    m_target_speed = std::max(0.0, speed);
    m_gear_text = gear;
    const double diff = m_target_speed - m_displayed_speed;
    if (std::fabs(diff) > 0.2)
        m_displayed_speed += 0.45 * diff;
    else
        m_displayed_speed = m_target_speed;
    // Cruising moves the speed by a few hundredths a sample: redraw only what a driver can see.
    if (!m_drawn || gauge_picture_changed(*m_drawn, current_frame())) update();
}

// Compared with the frame last painted, not the last sample, so small changes add up until they
// reach a step. Colours need no test of their own: they follow from the status and the gear.
bool gauge_picture_changed(const GaugeFrame& drawn, const GaugeFrame& next) {
    return next.readout != drawn.readout || next.gear != drawn.gear ||
           std::string_view(next.status) != drawn.status || next.active_arc != drawn.active_arc ||
           std::fabs(next.speed - drawn.speed) >= GAUGE_NEEDLE_STEP_KMH;
}

void RealisticTruckSpeedometer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    draw_gauge(p, m_displayed_speed);
    // Recorded at painting, not in set_speed, because several samples may arrive before Qt paints.
    m_drawn = current_frame();
}

void RealisticTruckSpeedometer::draw_gauge(QPainter& p, double s) const {
    const GaugeFrame f = gauge_frame(s, m_gear_text);
    const double cx = m_width / 2.0;
    const double cy = CY;
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(QRectF(0, 0, m_width, m_height), QColor(m_background));

    arc(p, cx, cy, R + 8, START, SWEEP, QColor("#111a2e"), 1);
    arc(p, cx, cy, R, START, SWEEP, QColor("#141f36"), 14);
    // The red band runs from 345.8 over 54.2 degrees, the amber one from 337.2 over 8.7. Their
    // bounds are plain numbers, like the 95 on the sign and in the tick colours, and do not follow
    // the constants in core.
    arc(p, cx, cy, R + 5, gauge_angle(95), gauge_angle(120) - gauge_angle(95), QColor("#f43f5e"), 4);
    arc(p, cx, cy, R + 5, gauge_angle(91), gauge_angle(95) - gauge_angle(91), QColor("#fbbf24"), 4);

    const QFont tick_font = point_font(SANS_FAMILY, 8);
    for (int v = 0; v <= 120; v += 5) {
        // 90 is added to the multiples of 20, giving labels at 0, 20, 40, 60, 80, 90, 100 and 120.
        const bool major = v % 20 == 0 || v == 90;
        const double len = major ? 10 : 4;
        const QColor c(v >= 95 ? "#f43f5e" : (major ? "#ff2a55" : "#22334f"));
        const double th = gauge_angle(v);
        QPen pen(c, major ? 2 : 1);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        p.drawLine(polar(cx, cy, (R + 2) - len, th), polar(cx, cy, R + 2, th));
        if (major) centred_text(p, polar(cx, cy, R - 17, th), QString::number(v), tick_font, c);
    }

    const QPointF sign(cx + R - 8, cy - R + 12);
    p.setPen(QPen(QColor("#f43f5e"), 3));
    p.setBrush(QColor("#ffffff"));
    p.drawEllipse(sign, 13, 13);
    centred_text(p, sign, QStringLiteral("95"), point_font(SANS_FAMILY, 8), QColor("#000000"));

    const QColor neon(f.neon);
    if (f.active_arc) {
        // Widest first: each narrower arc leaves the edges of the one beneath visible as a glow.
        arc(p, cx, cy, R, START, f.sweep_deg, QColor(f.glow), 16);
        arc(p, cx, cy, R, START, f.sweep_deg, QColor(f.outer_glow), 10);
        arc(p, cx, cy, R, START, f.sweep_deg, neon, 5);
    }

    const double th = f.needle_deg;
    const QPointF tip = polar(cx, cy, R - 1, th);
    QPolygonF needle;
    // Tip, one side, tail, other side. The hub, radius 14, is painted afterwards and covers the
    // tail at 13.
    needle << tip << polar(cx, cy, 4.5, th - 90) << polar(cx, cy, 13, th + 180) << polar(cx, cy, 4.5, th + 90);
    p.setPen(QPen(QColor("#ffffff"), 1));
    p.setBrush(neon);
    p.drawPolygon(needle);
    p.drawLine(QPointF(cx, cy), tip);

    p.setPen(QPen(QColor("#ff2a55"), 2));
    p.setBrush(QColor("#0c1424"));
    p.drawEllipse(QPointF(cx, cy), 14, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#070b14"));
    p.drawEllipse(QPointF(cx, cy), 8, 8);
    p.setBrush(neon);
    p.drawEllipse(QPointF(cx, cy), 4, 4);

    // The readout's digits and "KM/H" are placed by their ink, with a clear gap between them:
    // centred on their line boxes, the tall digits would touch the unit below them.
    const QFont readout_font = point_font(SANS_FAMILY, 25);
    const QFont unit_font = point_font(SANS_FAMILY, 9);
    const QString readout = QString::fromStdString(f.readout);
    const QRectF unit_ink = QFontMetricsF(unit_font).tightBoundingRect(QStringLiteral("KM/H"));
    // Measured over all ten digits, so the number keeps its height on the dial as its digits
    // change.
    const QRectF digits_ink = QFontMetricsF(readout_font).tightBoundingRect(QStringLiteral("0123456789"));
    const double unit_top = cy + 50 - unit_ink.height() / 2;
    // Smaller y is higher, so min only ever lifts the digits. With unit ink 9 high and digits 24
    // high, unit_top is cy + 45.5 and the centre becomes cy + 30.5 instead of cy + 33.
    const double readout_centre = std::min(cy + 33, unit_top - READOUT_GAP - digits_ink.height() / 2);
    ink_centred_text(p, QPointF(cx, readout_centre), readout, readout_font, digits_ink, QColor("#ffffff"));
    ink_centred_text(p, QPointF(cx, cy + 50), QStringLiteral("KM/H"), unit_font, unit_ink, neon);

    p.setPen(QPen(QColor("#1e293b"), 1));
    p.setBrush(QColor("#070d18"));
    p.drawRect(QRectF(QPointF(cx - 25, cy + 58), QPointF(cx + 25, cy + 74)));
    centred_text(p, QPointF(cx, cy + 66), QString::fromStdString(f.gear), point_font(MONO_FAMILY, 10),
                 QColor(f.gear_colour));

    centred_text(p, QPointF(cx, cy + 88), QString::fromUtf8(f.status), point_font(SANS_FAMILY, 8), neon);
}

}  // namespace calvora::tracker::ui
