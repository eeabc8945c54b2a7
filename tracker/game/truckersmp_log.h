// The TruckersMP server name, read from the newest log_*.log the TruckersMP client wrote.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calvora::tracker::game {

namespace fs = std::filesystem;

inline constexpr double LOG_MAX_AGE_SECONDS = 300.0;
inline constexpr std::size_t LOG_TAIL_LINES = 50;

// Folders the client writes its logs to, in the order they are examined (a later match wins):
// ~/Documents/TruckersMP, ~/Documents/ETS2MP, $XDG_DATA_HOME/TruckersMP (the local application
// data folder), then inside the Proton prefix of ETS2 and ATS in every Steam library
// (steamapps/compatdata/<app id>/pfx/drive_c/users/steamuser/): Documents/TruckersMP,
// Documents/ETS2MP and AppData/Local/TruckersMP.
std::vector<fs::path> truckersmp_log_folders(const fs::path& home, const fs::path& data_home,
                                             const std::vector<fs::path>& steam_libraries);
// The same for the current user and the Steam folders found under $HOME.
std::vector<fs::path> truckersmp_log_folders();

// The server named by the last "connected to server" line (walking from the last line back):
// the text after the first lower-case "server", without any ":" or "...", trimmed. A line
// that gives nothing (no lower-case "server", empty remainder) is passed over.
std::optional<std::string> server_from_log_lines(const std::vector<std::string>& lines);

// The last `count` lines of a file, read as UTF-8 with undecodable bytes dropped; only the
// file's tail is read. Lines end at \n, \r\n or \r. nullopt when the file cannot be read.
std::optional<std::vector<std::string>> read_last_lines(const fs::path& file, std::size_t count);

// The newest log_*.log directly in `folder` or in its logs/ subfolder, when it was modified
// less than 300 s before `now` (seconds since the epoch): the server its last 50 lines name.
std::optional<std::string> server_from_log_folder(const fs::path& folder, double now);

// "TruckersMP [<server>]" from the last folder that names one, else "TruckersMP".
std::string truckersmp_server_name(const std::vector<fs::path>& folders, double now);

}  // namespace calvora::tracker::game
