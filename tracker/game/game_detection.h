// Whether the truck simulator runs, in which mode (TruckersMP with its server, or
// singleplayer), and whether its window is in front. One process-wide cache keeps a full
// detection to one every 2.0 s for all threads.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/desktop_windows.h"
#include "calvora/platform/processes.h"
#include "calvora/platform/telemetry_reader.h"

namespace calvora::tracker::game {

inline constexpr double GAME_STATUS_CACHE_SECONDS = 2.0;
// While the games found last still run, every process is read again only this often.
inline constexpr double GAME_FULL_SCAN_SECONDS = 10.0;
// How long the answer "is the window in front the game's" holds for the same window.
inline constexpr double FOREGROUND_ANSWER_SECONDS = 1.0;
inline constexpr const char* MODE_TRUCKERSMP = "TruckersMP";
inline constexpr const char* MODE_SINGLEPLAYER = "Singleplayer";
inline constexpr const char* MODE_NONE = "None";
inline constexpr const char* SERVER_NO_GAME = "Doar Aplicație Pornită";
inline constexpr const char* SERVER_SINGLEPLAYER = "Singleplayer (Offline)";
inline constexpr std::size_t MAX_MODULES_EXAMINED = 1024;

struct GameStatus {
    bool is_in_game = false;
    std::string game_mode = MODE_NONE;
    std::string server_name = SERVER_NO_GAME;
    // The game process was started by Wine/Proton (its image is the Windows "….exe").
    bool under_proton = false;

    bool operator==(const GameStatus&) const = default;
};

// Image names (lower case) that are the game: Proton's and the native ones; the Windows ones
// alone (only Wine/Proton runs them on Linux).
using platform::is_game_image;
using platform::is_proton_game_image;
// A loaded module (lower-case file name) that only the TruckersMP client brings.
bool is_truckersmp_module(const std::string& module_name);

// What a detection reads; the defaults are the real system. Tests may swap a part.
struct GameSystem {
    std::function<std::optional<std::vector<platform::ProcessInfo>>()> list_processes =
        platform::list_processes;
    std::function<std::vector<std::string>(int pid)> loaded_modules = platform::loaded_modules;
    // The top-level windows of the given processes.
    std::function<std::vector<platform::WindowInfo>(const std::vector<int>& pids)> list_windows =
        [](const std::vector<int>& pids) {
            return platform::list_top_level_windows(
                [&pids](int pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); });
        };
    std::function<std::vector<std::filesystem::path>()> log_folders;  // empty: the user's folders
    std::function<std::optional<platform::ProcessIdentity>(int pid)> process_identity = platform::process_identity;
    std::function<bool(int pid)> in_flatpak = platform::process_in_flatpak;
};

// The plugin files a game under Proton, or a native game in a Flatpak sandbox, loaded, read
// from its mapped files.
inline constexpr const char* MIRROR_DLL_NAME = "calvora-telemetry-mirror.dll";
struct GamePlugins {
    int pid = 0;
    bool under_proton = false;
    bool in_flatpak = false;
    bool telemetry_plugin_loaded = false;  // scs-telemetry.dll under Proton, scs-telemetry.so natively
    bool mirror_loaded = false;            // calvora-telemetry-mirror.dll
};
// The first game process under Proton or in a Flatpak sandbox with what it loaded; nothing when
// no such game runs.
std::optional<GamePlugins> game_plugin_files(const GameSystem& system = {});

// The waiting line while the game runs and its telemetry block is not there: which plugin file
// a game under Proton, or a native one in Flatpak Steam, did not load; the way out when its
// sandbox could not be looked into; empty otherwise (the usual line).
inline constexpr const char* WAITING_MISSING_TELEMETRY_PLUGIN =
    "ETS2 rulează sub Proton. Lipsește pluginul scs-telemetry.dll din folderul plugins al jocului...";
inline constexpr const char* WAITING_MISSING_MIRROR_PLUGIN =
    "ETS2 rulează sub Proton. Lipsește pluginul calvora-telemetry-mirror.dll din folderul plugins al jocului...";
inline constexpr const char* WAITING_MISSING_BOTH_PLUGINS =
    "ETS2 rulează sub Proton. Lipsesc pluginurile scs-telemetry.dll și calvora-telemetry-mirror.dll din folderul "
    "plugins al jocului...";
inline constexpr const char* WAITING_FLATPAK_MISSING_NATIVE_PLUGIN =
    "ETS2 rulează în Steam Flatpak. Lipsește pluginul scs-telemetry.so din folderul plugins al jocului...";
inline constexpr const char* WAITING_SANDBOX_REFUSED =
    "ETS2 rulează într-un sandbox (Steam Flatpak) în care trackerul nu poate citi telemetria. Rulați "
    "„flatpak override --user --device=shm com.valvesoftware.Steam” și reporniți Steam.";
std::string telemetry_waiting_text(const std::optional<GamePlugins>& game,
                                   const platform::TelemetryBlockSource& lookup = {});

class GameDetector {
public:
    explicit GameDetector(platform::Clock& clock, GameSystem system = {});

    // The cached record when the last full detection started less than 2.0 s ago (monotonic
    // time) and `force` is false; otherwise a full detection, which then fills the cache.
    GameStatus detect_game_and_mode(bool force = false);
    bool is_ets2_running() { return detect_game_and_mode(false).is_in_game; }

    struct GameProcess {
        int pid = 0;  // 0: seen only by the second pass, so nothing more can be asked of it
        std::uint64_t start_time = 0;
        bool under_proton = false;
    };

private:
    GameStatus detect();
    std::vector<GameProcess> game_processes();

    platform::Clock& m_clock;
    GameSystem m_system;
    // The game processes the last detection found: while each one still runs, the next
    // detection need not read every process of the machine again.
    std::mutex m_known_lock;
    std::vector<GameProcess> m_known_games;
    double m_known_since = 0.0;  // monotonic time of the scan that found them
    std::mutex m_cache_lock;  // guards the two fields below and nothing else
    std::optional<double> m_last_game_check_time;
    GameStatus m_cached_game_status;
};

// The process-wide detector (system clock, real processes and windows).
GameDetector& process_game_detector();
GameStatus detect_game_and_mode(bool force = false);
bool is_ets2_running();

// True when the foreground window is the game's (class "prism_sub_system", a title naming one
// of the games or TruckersMP, or a process image "eurotrucks2"/"amtrucks") or is
// `overlay_window` (0: none). Keeps no state; any thread.
bool is_ets2_foreground(platform::WindowId overlay_window = 0);
// The same rules for a given window, without asking the display which one is in front.
bool is_game_window(const platform::WindowInfo& window,
                    const std::vector<std::string>& owner_image_names);

}  // namespace calvora::tracker::game
