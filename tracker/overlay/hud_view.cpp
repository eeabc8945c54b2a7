// Texts and colours of the HUD's five blocks, and its position rules.
#include "overlay/hud_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace calvora::tracker::overlay {

namespace {

// Turns a HudData into the texts and colours of a HudView and works out where the window goes by
// default. compute_hud_view passes one view through five block functions, each choosing its texts
// and colours from the data alone. Small helpers cut numbers to whole texts, read points leniently
// and shorten UTF-8 text. No state is kept between calls, so equal data gives an equal view. The
// position functions are independent of the view and work on plain integers.
constexpr const char* GREY = "#64748b";
constexpr const char* AMBER = "#f59e0b";
constexpr const char* GREEN = "#10b981";
constexpr const char* RED = "#ef4444";

// Whole part of a finite double as text (cut towards zero).
std::string whole_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
    // Truncating -0.4 gives negative zero, which prints as "-0"; it is shown as "0".
    return std::string(buf) == "-0" ? "0" : buf;
}

std::string lower_ascii(std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Points read as a whole number the way the driver block needs them: numbers lose their
// fraction, texts must be an optionally signed run of digits.
std::optional<long long> whole_points(const nlohmann::json& points) {
    if (points.is_number_integer()) return points.get<long long>();
    if (points.is_number_float()) {
        const double d = points.get<double>();
        // The bound lies below the long long limit of about 9.22e18, so the cast that follows
        // cannot overflow; NaN and infinities are refused as well.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (points.is_string()) {
        std::string s = points.get<std::string>();
        const auto first = s.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) return std::nullopt;
        s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
        std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
        // Refuses a lone sign. At most 18 characters, sign included, always fit in a long long, so
        // std::stoll below cannot go out of range.
        if (i == s.size() || s.size() > 18) return std::nullopt;
        for (std::size_t j = i; j < s.size(); ++j) {
            if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
        }
        return std::stoll(s);
    }
    return std::nullopt;
}

std::string points_as_given(const nlohmann::json& points) {
    // A string is returned without quotes, while other values appear as their JSON text, for
    // example null as "null".
    return points.is_string() ? points.get<std::string>() : points.dump();
}

// First `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte tells the length of the sequence, so a cut never falls inside a
        // well-formed character: "ă" is two bytes but counts as one. The min below keeps a
        // truncated last sequence within the string.
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        i = std::min(s.size(), i + len);
    }
    return s.substr(0, i);
}

void driver_block(const HudData& d, HudView& v) {
    // The name "Nelogat" is the signed-out placeholder of HudData, so it gets the signed-out look
    // even when is_logged_in is set.
    if (!d.is_logged_in || d.username.empty() || d.username == "Nelogat") {
        v.driver_name = "@Nelogat";
        v.driver_name_color = AMBER;
        v.driver_code = "--";
        v.driver_code_color = GREY;
        v.points_dot_color = GREY;
        v.points_text = "-- / 15 PCT";
        v.points_color = GREY;
        return;
    }
    v.driver_name = "@" + d.username;
    v.driver_name_color = "#ffffff";
    v.driver_code = d.code;
    v.driver_code_color = "#94a3b8";
    // Fractions are dropped before the ranges are tested: 12.9 becomes 12 and shows amber "12 / 15
    // PCT", while 0.5 becomes 0 and shows the suspended text.
    const auto pts = whole_points(d.points);
    if (!pts) {
        v.points_dot_color = GREY;
        v.points_color = GREY;
        v.points_text = (d.points.is_string() && d.points.get<std::string>() == "--")
                            ? "-- / 15 PCT"
                            : points_as_given(d.points) + " / 15 PCT";
    } else if (*pts >= 15) {
        // The text is fixed, so a value above the maximum, such as 18, still reads 15 / 15.
        v.points_dot_color = GREEN;
        v.points_color = GREEN;
        v.points_text = "15 / 15 PCT";
    } else if (*pts >= 1) {
        v.points_dot_color = AMBER;
        v.points_color = AMBER;
        v.points_text = std::to_string(*pts) + " / 15 PCT";
    } else {
        v.points_dot_color = RED;
        v.points_color = RED;
        v.points_text = "PERMIS SUSPENDAT";
    }
}

void link_block(const HudData& d, HudView& v) {
    if (d.sdk_connected) {
        v.link_text = "ETS2 SDK";
        v.link_color = "#34d399";
        // The driver dot combines both states: green when linked and signed in, amber when only
        // one holds, grey when neither does.
        v.driver_dot_color = d.is_logged_in ? GREEN : AMBER;
    } else {
        v.link_text = "Așteptare SDK";
        v.link_color = "#94a3b8";
        v.driver_dot_color = d.is_logged_in ? AMBER : GREY;
    }
}

void mode_block(const HudData& d, HudView& v) {
    const std::string mode = lower_ascii(d.mode);
    // Matches a part of the text in any letter case. TruckersMP is tested first and so wins if
    // both names occur; a mode with neither name falls through to Standby.
    if (mode.find("truckersmp") != std::string::npos) {
        v.pill_background = "#082f49";
        v.pill_border = "#0284c7";
        v.mode_icon = "🌐";
        v.mode_name = "TruckersMP";
        v.mode_color = "#38bdf8";
    } else if (mode.find("singleplayer") != std::string::npos) {
        v.pill_background = "#064e3b";
        v.pill_border = "#059669";
        v.mode_icon = "🕹️";
        v.mode_name = "Singleplayer";
        v.mode_color = "#34d399";
    } else {
        v.pill_background = "#2e1e0a";
        v.pill_border = "#b45309";
        v.mode_icon = "⏸️";
        v.mode_name = "Standby";
        v.mode_color = AMBER;
    }
}

void speed_block(const HudData& d, HudView& v) {
    // A speed that is not a finite number shows nothing, like a standing truck.
    const double s = std::isfinite(d.speed) ? d.speed : 0.0;
    // The limits are tested on the uncut speed, the text shows it cut: 90.0 is still normal, 90.5
    // warns but reads "90". At 5.0 or below the label is emptied.
    if (s > 90.0) {
        v.speed_text = "⚠️ " + whole_text(s) + " KM/H (MAX 95)";
        v.speed_color = RED;
    } else if (s > 5.0) {
        v.speed_text = "• 🚚 " + whole_text(s) + " km/h";
        v.speed_color = "#cbd5e1";
    } else {
        v.speed_text.clear();
        v.speed_color.clear();
    }
}

void route_block(const HudData& d, HudView& v) {
    // The order of the branches sets the priority: being signed out hides everything else, and a
    // cancelled job hides the route even while has_job is still set.
    if (!d.is_logged_in) {
        v.cargo_text = "🔒 Nelogat";
        v.cargo_color = AMBER;
        v.route_text = "⚠️ Conectare necesară în Calvora Tracker";
        v.route_color = "#94a3b8";
        v.remaining_text = "⏳ Inactiv";
        v.remaining_color = GREY;
        v.divider_color = "#1e293b";
    } else if (d.is_teleport_cancelled) {
        v.cargo_text = "🚨 CURSĂ ANULATĂ";
        v.cargo_color = RED;
        v.route_text = "⚠️ Teleport / Consolă detectată!";
        v.route_color = "#f87171";
        v.remaining_text = "🚫 Invalidată";
        v.remaining_color = RED;
        v.divider_color = RED;
    } else if (d.has_job && (!d.cargo.empty() || !d.origin.empty() || !d.destination.empty())) {
        v.cargo_text = hud_cargo_text(d.cargo);
        v.cargo_color = "#38bdf8";
        v.route_text = "📍 " + (d.origin.empty() ? std::string("?") : d.origin) + " ➔ 🏁 " +
                       (d.destination.empty() ? std::string("?") : d.destination);
        v.route_color = "#f1f5f9";
        v.remaining_text = hud_remaining_text(d.remaining_km);
        v.remaining_color = "#34d399";
        v.divider_color = "#334155";
    } else {
        v.cargo_text = "📦 Liber (Fără cursă)";
        v.cargo_color = GREY;
        v.route_text = "📍 Așteptare preluare cursă...";
        v.route_color = GREY;
        v.remaining_text = "⏳ -- km";
        v.remaining_color = "#475569";
        v.divider_color = "#1e293b";
    }
}

}  // namespace

std::string hud_cargo_text(const std::string& cargo) {
    const auto first = cargo.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return "📦 Marfă Activă";
    const std::string trimmed = cargo.substr(first, cargo.find_last_not_of(" \t\r\n\f\v") - first + 1);
    // Trimming comes before the cut, so leading blanks do not use up the 20 characters.
    return "📦 " + first_chars(trimmed, 20);
}

std::string hud_remaining_text(double r) {
    if (!std::isfinite(r)) r = 0.0;  // a distance that cannot be read counts as 0
    // Above 1 km the fraction is cut, so 1.9 reads "1 km"; from there down one decimal is kept, so
    // exactly 1 reads "1.0 km". Zero and negative distances count as arrived.
    if (r > 1.0) return "⏳ " + whole_text(r) + " km rămași";
    if (r > 0.0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", r);
        return "⏳ " + std::string(buf) + " km rămași";
    }
    return "⏳ La destinație";
}

HudView compute_hud_view(const HudData& data) {
    // The blocks write separate fields of the view, so their order does not matter.
    HudView v;
    driver_block(data, v);
    link_block(data, v);
    mode_block(data, v);
    speed_block(data, v);
    route_block(data, v);
    return v;
}

HudPoint top_right_pos(int screen_width, int requested_width) {
    // The width counts as at least 480: on a 1920 wide screen a request of 400 gives x = 1920 -
    // 480 - 140 = 1300. A screen too narrow for that gets x = 24 rather than a negative one.
    const int hud_width = std::max(480, requested_width);
    return {std::max(24, screen_width - hud_width - 140), HUD_DEFAULT_Y};
}

bool needs_default_position(std::optional<int> pos_x) {
    // True when no x is stored, for 50 and anything to its left, and for exactly 1414; 51 is kept
    // as a chosen place.
    return !pos_x || *pos_x <= 50 || *pos_x == 1414;
}

}  // namespace calvora::tracker::overlay
