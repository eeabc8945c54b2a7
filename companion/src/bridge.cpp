/*
 * Answers the page's calls with JSON text, passing them on to the phone object or to the hooks.
 * Without a phone, bootstrap still returns a full object built from defaults, and the window calls
 * do nothing but still answer "true". Work that may block, such as opening a link or setting the
 * volume, is handed to the launcher, so "true" means the call was taken, not that it succeeded.
 * Only a link that is not http or https gets "false".
 */
#include "calvora/companion/bridge.h"

#include <cmath>

#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace {
const std::string TRUE_JSON = "true";
}

std::string Bridge::bootstrap() {
    Identity id;
    ordered_json tele = ordered_json::object();
    // Stays in force when there is no phone to ask for its own open size.
    Size open{OPEN_W, OPEN_H};
    if (m_phone) {
        // The sign-in may wait up to 3 s, and bridge calls arrive on the window's thread: answer
        // with the identity known now, the refreshed one follows as an identity push.
        m_phone->refresh_identity_in_background();
        id = m_phone->identity();
        tele = m_phone->last_telemetry();
        open = m_phone->open_size();
    }
    ordered_json j = id.to_page_json();
    j["telemetry"] = tele;
    ordered_json geometry;
    geometry["pocket"] = ordered_json{{"w", POCKET_W}, {"h", POCKET_H}};
    geometry["open"] = ordered_json{{"w", open.w}, {"h", open.h}};
    j["geometry"] = geometry;
    return compact_json(j, false);
}

std::string Bridge::set_mode(const std::optional<std::string>& mode) {
    if (m_phone) m_phone->set_mode(mode.value_or(""));
    return TRUE_JSON;
}

std::string Bridge::set_orientation(const std::optional<std::string>& orientation) {
    // An absent and an empty orientation both mean portrait.
    const std::string o = orientation && !orientation->empty() ? *orientation : "portrait";
    if (m_phone) m_phone->set_orientation(o);
    return TRUE_JSON;
}

std::string Bridge::move_window(double dx, double dy) {
    // Converting a NaN or a huge double to int is undefined, so such moves are dropped before the
    // casts. The casts cut toward zero: 3.9 moves by 3, -3.9 by -3.
    if (m_phone && std::isfinite(dx) && std::isfinite(dy) && std::fabs(dx) < 1e6 && std::fabs(dy) < 1e6) {
        m_phone->move_window(static_cast<int>(dx), static_cast<int>(dy));
    }
    return TRUE_JSON;
}

std::string Bridge::save_position() {
    if (m_phone) m_phone->save_window_position();
    return TRUE_JSON;
}

std::string Bridge::open_external(const std::string& url) {
    const std::string u = strip_blanks(url);
    std::string head = u.substr(0, 8);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0) return "false";
    if (m_hooks.open_url && m_hooks.launcher) {
        // The job gets its own copies of the hook and the link, so it does not depend on this
        // object or the caller's string when it runs.
        auto open = m_hooks.open_url;
        m_hooks.launcher->start("open external", [open, u] {
            try {
                open(u);
            } catch (...) {
            }
        });
    }
    return TRUE_JSON;
}

std::string Bridge::set_app_volume(double level, bool muted) {
    // The sound server may be slow to answer: never on the window's thread.
    if (m_hooks.set_audio_volume && m_hooks.launcher) {
        // Copied for the same reason: the job must not reach back into the bridge.
        auto set = m_hooks.set_audio_volume;
        m_hooks.launcher->start("app volume", [set, level, muted] { set(level, muted); });
    }
    return TRUE_JSON;
}

}  // namespace calvora::companion
