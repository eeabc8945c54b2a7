// Where Steam keeps its games on Linux: the Steam folders and the libraries that
// steamapps/libraryfolders.vdf lists.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace calvora::tracker::game {

namespace fs = std::filesystem;

inline constexpr const char* ETS2_FOLDER_NAME = "Euro Truck Simulator 2";
inline constexpr int ETS2_APP_ID = 227300;
inline constexpr int ATS_APP_ID = 270880;

inline constexpr const char* FLATPAK_STEAM_APP_ID = "com.valvesoftware.Steam";

// ~/.steam/steam, ~/.local/share/Steam and Flathub Steam's folders (.local/share/Steam and
// .steam/steam under ~/.var/app/com.valvesoftware.Steam) under `home`, in that order, whether
// or not they exist. Empty for an empty home.
std::vector<fs::path> default_steam_roots(const fs::path& home);
// The same for the current user ($HOME).
std::vector<fs::path> default_steam_roots();

// The library folders named in a libraryfolders.vdf text, in file order: every line whose
// lower-case form contains "path" in double quotes, split at double quotes, fourth piece, with
// doubled backslashes made single. Lines with fewer than four pieces are skipped.
std::vector<fs::path> parse_library_folders(const std::string& vdf_text);

// Each Steam root, followed by the libraries its steamapps/libraryfolders.vdf lists; only
// folders that exist, each once (by exact text).
std::vector<fs::path> steam_library_folders(const std::vector<fs::path>& steam_roots);

// Reads a text file as UTF-8, dropping bytes that do not decode. Empty when unreadable.
std::string read_utf8_lossy(const fs::path& file);
// Drops the bytes of `bytes` that are not part of a valid UTF-8 sequence.
std::string drop_invalid_utf8(const std::string& bytes);

}  // namespace calvora::tracker::game
