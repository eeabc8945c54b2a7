// The dashboard's speed dial: a 260-degree scale from 0 to 120 km/h with the company's speed
// bands, a neon arc and needle that follow the displayed speed, a readout, a gear box and a
// status line. The needle glides: each set_speed closes 45 % of the gap to the new speed.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

class QPainter;
class QPaintEvent;

namespace calvora::tracker::ui {

// Everything a redraw depends on, computed from the displayed speed and gear.
struct GaugeFrame {
    double speed = 0.0;         // displayed speed
    const char* neon = "";      // colour of arc, needle, hub centre, unit and status
    const char* glow = "";
    const char* outer_glow = "";
    const char* status = "";
    double fraction = 0.0;      // min(speed / 120, 1)
    double sweep_deg = 0.0;     // fraction * 260
    bool active_arc = false;    // sweep > 0.5 degrees
    double needle_deg = 140.0;  // clockwise from 3 o'clock
    std::string readout;        // speed cut towards zero
    std::string gear;
    const char* gear_colour = "";
};

GaugeFrame gauge_frame(double displayed_speed, const std::string& gear);
// Scale angle of a speed, degrees clockwise from 3 o'clock: 140 + 260 * v / 120.
double gauge_angle(double kmh);

class RealisticTruckSpeedometer : public QWidget {
public:
    explicit RealisticTruckSpeedometer(QWidget* parent = nullptr, int width = 255, int height = 210,
                                       const QString& background = QStringLiteral("#080e1a"));

    void set_speed(double speed, const std::string& gear = "N");
    // Paints the dial for speed s into the painter's device (used by paintEvent).
    void draw_gauge(QPainter& p, double s) const;

    double target_speed() const { return m_target_speed; }
    double displayed_speed() const { return m_displayed_speed; }
    const std::string& gear_text() const { return m_gear_text; }
    GaugeFrame current_frame() const { return gauge_frame(m_displayed_speed, m_gear_text); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_width;
    int m_height;
    QString m_background;
    double m_target_speed = 0.0;
    double m_displayed_speed = 0.0;
    std::string m_gear_text = "N";
    // The frame last drawn: a new speed that would draw the same picture asks for no redraw.
    std::optional<GaugeFrame> m_drawn;
};

// True when `next` draws a picture a driver can tell from `drawn`: another readout, gear or
// band, or a needle moved by a visible step.
bool gauge_picture_changed(const GaugeFrame& drawn, const GaugeFrame& next);
inline constexpr double GAUGE_NEEDLE_STEP_KMH = 0.25;  // about 0.7 px at the needle's tip

using GamingArcSpeedometer = RealisticTruckSpeedometer;

}  // namespace calvora::tracker::ui
