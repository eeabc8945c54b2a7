// The settings file "tracker_config.json": backend address, credentials (as protected secrets)
// and the HUD overlay's state and position. Seven keys, in a fixed order, pretty JSON; then the
// extra members "discord_presence" and "discord_app_id" (written when not at their defaults).
//
// Use:
//   SettingsFile settings(ctx);
//   settings.load_config();                 // once, during construction (no other thread yet)
//   settings.set_hud_position_source(fn);   // optional, once the HUD exists
//   settings.save_config();                 // any thread; saves are serialised
//   settings.save_config(HudPosition{x, y}); // same, with the HUD position given by the caller
//
// The HUD position written by save_config() comes from the source set with
// set_hud_position_source; the source is called on the saving thread (UI or sign-in worker), so
// it must be safe there. Without a source, state.overlay_pos_x / overlay_pos_y are written, so an
// owner that mirrors the HUD's left/top edges into those fields needs no source at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_context.h"

namespace calvora::tracker::core {

struct HudPosition {
    std::optional<int> x;
    std::optional<int> y;
};

inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1u << 20;
// overlay_pos_x values the HUD does not take (off-screen or the old default place).
inline constexpr int OVERLAY_POS_X_MIN_EXCLUSIVE = 50;
inline constexpr int OVERLAY_POS_X_IGNORED = 1414;

class SettingsFile {
public:
    explicit SettingsFile(AppContext& ctx) : m_ctx(ctx) {}

    // Sets server_url, username, password, api_token, overlay_enabled, overlay_pos_x and
    // overlay_pos_y from the file. Stops silently at the first value it cannot read. The extra
    // members are read apart from those seven: discord_presence (a JSON true turns it on) and
    // discord_app_id (a string; otherwise the build's default).
    void load_config();
    // Writes the whole file (flushed to disk, then renamed over the old one). Failures are ignored.
    void save_config();
    void save_config(const HudPosition& hud);
    void set_hud_position_source(std::function<HudPosition()> source);

private:
    AppContext& m_ctx;
    std::mutex m_save_mutex;
    std::mutex m_source_mutex;
    std::function<HudPosition()> m_hud_position;
};

// Strict readers shared by the tracker's own files.
namespace json_read {

using ordered_json = nlohmann::ordered_json;

// Parses a regular file of at most `max_bytes`. nullopt when missing, unreadable, too large,
// nested deeper than `max_depth`, or not valid UTF-8 JSON.
std::optional<ordered_json> parse_file(const std::filesystem::path& path, std::size_t max_bytes,
                                       int max_depth = 64);
// A JSON number's integer part (fraction cut off) or a text of decimal digits only; nullopt for
// anything else, including a bool, a sign in a text, or a value outside the int range.
std::optional<int> whole_number(const ordered_json& v);
// A JSON number (not a bool) that is finite.
std::optional<double> real_number(const ordered_json& v);
// Python's truth value: false, 0, "", null, [] and {} are false.
bool truth_value(const ordered_json& v);

}  // namespace json_read

}  // namespace calvora::tracker::core
