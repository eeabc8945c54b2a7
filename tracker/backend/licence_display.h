// What the licence display shows, computed from the licence values and the connection
// state: every text and colour the window puts on its labels, pills and sidebar.
#pragma once

#include <optional>
#include <string>

namespace calvora::tracker::backend {

struct GameStatus {
    bool is_in_game = false;
    std::string game_mode = "None";  // "TruckersMP", "Singleplayer" or "None"
    std::string server_name;
};

// The dashboard header's link state: `lbl_dash_dot` colour, `lbl_dash_sdk` text and colour.
struct LinkDisplay {
    std::string dot_colour, text, colour;
};
LinkDisplay link_display(bool telemetry_connected);

struct LicenceDisplay {
    // conn_lbl and conn_capsule
    std::string conn_text, conn_colour, conn_capsule_border;
    // dash_mode_pill, lbl_dash_mode_icon, lbl_dash_mode_text
    std::string mode_pill_background, mode_pill_border, mode_icon, mode_text, mode_text_colour;
    // dash_pts_pill, lbl_dash_pts_dot, lbl_dash_points
    std::string points_pill_background, points_pill_border, points_dot_colour, points_text,
        points_text_colour;
    // Without the pill: lbl_dash_points shows this text, it and the dot in points_colour.
    std::string points_plain_text;
    std::string points_colour;
    // lbl_dash_code
    std::string licence_code;
    // lbl_dash_dot, lbl_dash_sdk
    LinkDisplay link;
    // driver_status_lbl
    std::string status_text, status_colour;
    // lbl_sidebar_user, lbl_sidebar_rank, lbl_profile_av
    std::string sidebar_user, sidebar_rank, avatar;
};

// "#10b981" from 15, "#f59e0b" for 1 to 14, "#f43f5e" for 0 or fewer.
std::string points_colour(long long points);
// Points a reduced licence regains at 2000 clean km: min(3, max(1, 15 - points)).
int recovery_gain(long long points);

struct LicenceInput {
    std::string username;         // the name given to the display
    std::string stored_username;  // the signed-in name kept on the state
    std::string license_no;
    long long points = 15;
    double clean_km = 0.0;
    bool telemetry_connected = false;
    GameStatus game;
};

LicenceDisplay compute_licence_display(const LicenceInput& in);

// Upper case for ASCII and the Romanian letters; other characters stay.
std::string upper_utf8(const std::string& s);
// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n);

}  // namespace calvora::tracker::backend
