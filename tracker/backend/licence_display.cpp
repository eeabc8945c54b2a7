/*
 * Computes the texts and colours of the licence panel without touching the window.
 * compute_licence_display takes one LicenceInput and fills a LicenceDisplay in steps: connection,
 * points, licence code, link, status line and sidebar. The small helpers choose colours and handle
 * UTF-8 text, and licence_code builds on two of them. The thresholds 1 and 15 recur in several
 * functions and must move together.
 */
#include "backend/licence_display.h"

#include <algorithm>
#include <cctype>

#include "backend/licence_code.h"
#include "backend/reply_values.h"

namespace calvora::tracker::backend {

std::string points_colour(long long points) {
    if (points >= 15) return "#10b981";
    if (points >= 1) return "#f59e0b";
    return "#f43f5e";
}

// 14 points give 1, 13 give 2, and 12 or fewer give 3, so the gain never lifts a reduced licence
// above 15. A full licence would still get 1, so the caller tests for fewer than 15 first.
int recovery_gain(long long points) {
    return static_cast<int>(std::min<long long>(3, std::max<long long>(1, 15 - points)));
}

std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0, chars = 0;
    while (i < s.size() && chars < n) {
        // The lead byte tells how many bytes the character takes: "șo" starts with 0xC8, so the
        // first step skips 2 bytes and the next one 1.
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        // A sequence cut off at the end of the text would step past it; the clamp keeps i in
        // range.
        i = std::min(s.size(), i + len);
        ++chars;
    }
    return s.substr(0, i);
}

std::string upper_utf8(const std::string& s) {
    static const std::pair<const char*, const char*> ro[] = {
        {"ă", "Ă"}, {"â", "Â"}, {"î", "Î"}, {"ș", "Ș"}, {"ş", "Ş"}, {"ț", "Ț"}, {"ţ", "Ţ"}};
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        bool mapped = false;
        for (const auto& [lo, up] : ro) {
            const std::string l = lo;
            // compare() clamps to what is left of s, so a short tail simply fails to match. Every
            // table entry starts with a lead byte, so a match cannot begin inside another
            // character.
            if (s.compare(i, l.size(), l) == 0) {
                out += up;
                i += l.size();
                mapped = true;
                break;
            }
        }
        if (mapped) continue;
        const auto b = static_cast<unsigned char>(s[i]);
        out += b < 0x80 ? static_cast<char>(std::toupper(b)) : s[i];
        ++i;
    }
    return out;
}

LinkDisplay link_display(bool telemetry_connected) {
    if (telemetry_connected) return {"#10b981", "ETS2 SDK", "#34d399"};
    return {"#7a8fa9", "Așteptare SDK", "#7a8fa9"};
}

LicenceDisplay compute_licence_display(const LicenceInput& in) {
    LicenceDisplay d;
    const long long pts = in.points;
    const std::string colour = points_colour(pts);
    d.points_colour = colour;

    std::string mode = in.game.game_mode;
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    // Any other mode while in game, "None" included, falls to the singleplayer branch.
    if (in.telemetry_connected && in.game.is_in_game && mode == "truckersmp") {
        d.conn_text = "● TRUCKERSMP CONECTAT";
        d.conn_colour = "#38bdf8";
        d.conn_capsule_border = "#1e3a8a";
        d.mode_pill_background = "#0e1e33";
        d.mode_pill_border = "#1e3a8a";
        d.mode_icon = "🌐";
        d.mode_text = "TruckersMP";
        d.mode_text_colour = "#38bdf8";
    } else if (in.telemetry_connected && in.game.is_in_game) {
        d.conn_text = "● SINGLEPLAYER CONECTAT";
        d.conn_colour = "#34d399";
        d.conn_capsule_border = "#059669";
        d.mode_pill_background = "#064e3b";
        d.mode_pill_border = "#059669";
        d.mode_icon = "🕹️";
        d.mode_text = "Singleplayer";
        d.mode_text_colour = "#34d399";
    } else {
        d.conn_text = "● TELEMETRIE: STANDBY";
        d.conn_colour = "#7a8fa9";
        d.conn_capsule_border = "#1e293b";
        d.mode_pill_background = "#0d1422";
        d.mode_pill_border = "#1e293b";
        d.mode_icon = "⏸️";
        d.mode_text = "Standby";
        d.mode_text_colour = "#7a8fa9";
    }

    if (pts >= 15) {
        d.points_pill_background = "#062e1e";
        d.points_pill_border = "#10b981";
        d.points_dot_colour = "#34d399";
        d.points_text = "15 / 15 PCT";
        d.points_text_colour = "#34d399";
    } else if (pts >= 1) {
        d.points_pill_background = "#451a03";
        d.points_pill_border = "#b45309";
        d.points_dot_colour = "#f59e0b";
        d.points_text = std::to_string(pts) + " / 15 PCT";
        d.points_text_colour = "#f59e0b";
    } else {
        d.points_pill_background = "#450a0a";
        d.points_pill_border = "#f43f5e";
        d.points_dot_colour = "#f43f5e";
        d.points_text = "SUSPENDAT";
        d.points_text_colour = "#f43f5e";
    }
    d.points_plain_text = std::to_string(pts) + " / 15 PCT";

    // u may still be empty: the sidebar then shows "@sofer", the avatar "CV", and the code "--"
    // unless license_no is set.
    const std::string u = !in.username.empty() ? in.username : in.stored_username;
    d.licence_code = licence_code(in.license_no, u);

    d.link = link_display(in.telemetry_connected);

    d.status_colour = colour;
    // From 15 points up neither case applies and status_text stays empty. With 13 points and 850
    // clean km it shows 850/2000 km (+2 PCT).
    if (pts <= 0) d.status_text = "🔴 Permis Suspendat";
    else if (pts < 15)
        d.status_text = "⚠️ Fond: " + fixed(in.clean_km, 0) + "/2000 km (+" +
                        std::to_string(recovery_gain(pts)) + " PCT)";

    d.sidebar_user = "@" + (u.empty() ? std::string("sofer") : u);
    d.sidebar_rank = "ȘOFER DE ELITĂ // " + std::to_string(pts) + " PCT";
    d.avatar = u.empty() ? std::string("CV") : upper_utf8(first_chars(u, 2));
    return d;
}

}  // namespace calvora::tracker::backend
