// Loading and saving the settings file.
#include "core/settings_file.h"

#include <cmath>
#include <limits>

#include "calvora/shared/atomic_file.h"
#include "calvora/shared/json_writers.h"
#include "calvora/shared/protected_secret.h"
#include "core/defaults.h"

namespace calvora::tracker::core {

namespace json_read {

namespace {

// Bracket depth outside strings; stops early once past the limit. Keeps the recursive writers
// (and every later reader of a record) safe from a hostile file.
bool depth_within(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<ordered_json> parse_file(const std::filesystem::path& path, std::size_t max_bytes, int max_depth) {
    const auto text = shared::read_file_limited(path, max_bytes);
    if (!text || !depth_within(*text, max_depth)) return std::nullopt;
    auto doc = ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::optional<int> whole_number(const ordered_json& v) {
    double value = 0.0;
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
        value = v.is_number_float() ? std::trunc(v.get<double>())
                : v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                         : static_cast<double>(v.get<std::int64_t>());
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty() || s.size() > 10) return std::nullopt;
        for (const char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        value = std::stod(s);
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<double> real_number(const ordered_json& v) {
    if (!v.is_number()) return std::nullopt;  // is_number() is false for bools
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool truth_value(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return false;
        case ordered_json::value_t::boolean: return v.get<bool>();
        case ordered_json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case ordered_json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case ordered_json::value_t::number_float: return v.get<double>() != 0.0;
        case ordered_json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object: return !v.empty();
        default: return true;
    }
}

}  // namespace json_read

namespace {

using ordered_json = nlohmann::ordered_json;

// A text field: missing -> the default; present -> must be a JSON string.
bool read_text(const ordered_json& doc, const char* key, const std::string& fallback, std::string& out) {
    const auto it = doc.find(key);
    if (it == doc.end()) {
        out = fallback;
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Members beyond the seven keys, read on their own: a bad one falls back to its default and ends
// nothing. Presence stays off unless the file says true.
void load_extra_members(const ordered_json& doc, shared::TrackerState& s) {
    const auto presence = doc.find("discord_presence");
    s.discord_presence = presence != doc.end() && presence->is_boolean() && presence->get<bool>();
    const auto app_id = doc.find("discord_app_id");
    s.discord_app_id = app_id != doc.end() && app_id->is_string() ? app_id->get<std::string>()
                                                                   : std::string(DEFAULT_DISCORD_APP_ID);
}

}  // namespace

void SettingsFile::load_config() {
    auto& s = m_ctx.state;
    // The record in shared/ cannot know the build's default address; it is the initial value.
    if (s.server_url.get().empty()) s.server_url = std::string(DEFAULT_API_URL);
    const auto doc = json_read::parse_file(m_ctx.config_file(), MAX_SETTINGS_FILE_BYTES);
    load_extra_members(doc && doc->is_object() ? *doc : ordered_json::object(), s);
    if (!doc || !doc->is_object()) return;

    // Keys are applied in table order; the first one that cannot be read ends the load.
    std::string text;
    if (!read_text(*doc, "api_url", DEFAULT_API_URL, text)) return;
    s.server_url = text;
    if (!read_text(*doc, "username", "", text)) return;
    s.username = text;
    if (!read_text(*doc, "password", "", text)) return;
    s.password = shared::unprotect_secret(text);
    if (!read_text(*doc, "api_token", "", text)) return;
    s.api_token = shared::unprotect_secret(text);

    const auto enabled = doc->find("overlay_enabled");
    s.overlay_enabled = enabled == doc->end() ? true : json_read::truth_value(*enabled);

    const auto x = doc->find("overlay_pos_x");
    if (x != doc->end() && !x->is_null()) {
        const auto value = json_read::whole_number(*x);
        if (!value) return;
        const bool usable = *value > OVERLAY_POS_X_MIN_EXCLUSIVE && *value != OVERLAY_POS_X_IGNORED;
        s.overlay_pos_x = usable ? value : std::nullopt;
    } else {
        s.overlay_pos_x = std::nullopt;
    }

    // Taken whenever present and not null; otherwise the HUD keeps its initial top edge.
    const auto y = doc->find("overlay_pos_y");
    if (y != doc->end() && !y->is_null()) {
        const auto value = json_read::whole_number(*y);
        if (!value) return;
        s.overlay_pos_y = value;
    }
}

void SettingsFile::set_hud_position_source(std::function<HudPosition()> source) {
    std::lock_guard lock(m_source_mutex);
    m_hud_position = std::move(source);
}

void SettingsFile::save_config() {
    std::function<HudPosition()> source;
    {
        std::lock_guard lock(m_source_mutex);
        source = m_hud_position;
    }
    save_config(source ? source() : HudPosition{m_ctx.state.overlay_pos_x.get(), m_ctx.state.overlay_pos_y.get()});
}

void SettingsFile::save_config(const HudPosition& hud) {
    auto& s = m_ctx.state;
    auto position = [](const std::optional<int>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    std::lock_guard lock(m_save_mutex);
    ordered_json doc = {
        {"api_url", s.server_url.get()},
        {"username", s.username.get()},
        {"password", shared::protect_secret(s.password.get())},
        {"api_token", shared::protect_secret(s.api_token.get())},
        {"overlay_enabled", s.overlay_enabled.load()},
        {"overlay_pos_x", position(hud.x)},
        {"overlay_pos_y", position(hud.y)},
    };
    // The extra members follow the seven keys, and only when they differ from their defaults: a
    // driver who never used them keeps the file as it always was.
    if (s.discord_presence.load()) doc["discord_presence"] = true;
    if (const std::string app_id = s.discord_app_id.get(); app_id != DEFAULT_DISCORD_APP_ID)
        doc["discord_app_id"] = app_id;
    shared::keep_stored_secrets(m_ctx.config_file(), doc, {"password", "api_token"});
    shared::write_file_atomic(m_ctx.config_file(), shared::to_pretty_json(doc), shared::Durability::flushed);
}

}  // namespace calvora::tracker::core
