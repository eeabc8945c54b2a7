// What the HUD shows, computed without any widget: the thirteen display values that the full
// sync and the live refresh hand to the HUD (HudData), the texts and colours they turn into
// (HudView, five independent blocks), and the position rules of the window.
//
// API:
//   HudView compute_hud_view(const HudData&)   every text and colour of the five update blocks
//   HudPoint top_right_pos(screen_w, hud_w)    default top-left corner for a screen width and the
//                                               width the HUD asks for
//   bool needs_default_position(pos_x)          a stored x that show() replaces by the default
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace calvora::tracker::overlay {

struct HudData {
    std::string username = "Nelogat";
    std::string code = "--";
    std::string mode = "Singleplayer";
    bool sdk_connected = false;
    // A whole number, or "--" when the points are unknown; anything else shows grey as given.
    nlohmann::json points = "--";
    double speed = 0.0;
    bool has_job = false;
    std::string cargo, origin, destination;
    double remaining_km = 0.0;
    bool is_logged_in = false;
    bool is_teleport_cancelled = false;

    bool operator==(const HudData&) const = default;
};

// Colours are "#rrggbb". An empty colour means "leave the colour as it is".
struct HudView {
    // Driver block.
    std::string driver_name, driver_name_color;
    std::string driver_code, driver_code_color;
    std::string points_dot_color, points_text, points_color;
    // Link block (it also colours the driver dot).
    std::string link_text, link_color, driver_dot_color;
    // Mode pill.
    std::string pill_background, pill_border, mode_icon, mode_name, mode_color;
    // Speed label.
    std::string speed_text, speed_color;
    // Route row.
    std::string cargo_text, cargo_color, route_text, route_color, remaining_text, remaining_color,
        divider_color;

    bool operator==(const HudView&) const = default;
};

HudView compute_hud_view(const HudData& data);

// Pieces of the route row, exposed for the live refresh and tests.
std::string hud_cargo_text(const std::string& cargo);
std::string hud_remaining_text(double remaining_km);

struct HudPoint {
    int x = 0;
    int y = 0;
    bool operator==(const HudPoint&) const = default;
};

inline constexpr HudPoint HUD_FALLBACK_POS{1298, 24};
inline constexpr int HUD_DEFAULT_Y = 24;

HudPoint top_right_pos(int screen_width, int requested_width);
bool needs_default_position(std::optional<int> pos_x);

}  // namespace calvora::tracker::overlay
