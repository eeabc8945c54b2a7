// "Start with the desktop session": an XDG autostart entry that starts the tracker minimised.
// The file's presence is the setting; the packages' menu entry is a different file and stays.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace calvora::tracker::core {

// The one argument of the tracker's own: started by the session, so the window starts minimised.
inline constexpr const char* AUTOSTART_ARGUMENT = "--minimized";
inline constexpr const char* AUTOSTART_FILE_NAME = "calvora-tracker.desktop";

// Reads an environment variable (nullptr when unset).
using EnvLookup = std::function<const char*(const char*)>;

// $XDG_CONFIG_HOME/autostart/<file> (an absolute XDG_CONFIG_HOME only), else
// $HOME/.config/autostart/<file>; nothing without either.
std::optional<std::filesystem::path> autostart_file(const EnvLookup& env);

// The entry's text for `program`; nothing when the path cannot be written in an Exec line
// (a relative path, a line break or a control character in it).
std::optional<std::string> autostart_entry_text(const std::filesystem::path& program);

bool autostart_enabled(const std::filesystem::path& file);
// Writes (atomically) or removes the entry; false when that failed.
bool set_autostart(const std::filesystem::path& file, bool on, const std::filesystem::path& program);

}  // namespace calvora::tracker::core
