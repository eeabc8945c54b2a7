/*
 * Finds the running truck simulator by process image name, tells TruckersMP from singleplayer by
 * loaded modules and then window titles, and judges whether a window is the game's. A detection
 * runs from game_processes() through the two TruckersMP checks in detect() to a GameStatus. Two
 * caches lie on that path, each under its own lock: the finished status and the list of game
 * processes. The plugin lookup and the foreground check stand apart from it, and the foreground
 * check keeps its own short-lived answer. Detection and plugin lookup read the system through
 * GameSystem, while the foreground check asks the platform directly.
 */
#include "game/game_detection.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "game/game_text.h"
#include "game/truckersmp_log.h"

namespace calvora::tracker::game {

namespace {

using GameProcess = GameDetector::GameProcess;

bool on_truckersmp_by_modules(const GameSystem& system, const std::vector<GameProcess>& games) {
    for (const auto& game : games) {
        // A pid of 0 marks a game seen only by the second pass, so there is no process to ask for
        // modules.
        if (game.pid <= 0) continue;
        const auto modules = system.loaded_modules(game.pid);
        const std::size_t n = std::min(modules.size(), MAX_MODULES_EXAMINED);
        for (std::size_t i = 0; i < n; ++i) {
            if (is_truckersmp_module(lower_text(modules[i]))) return true;
        }
    }
    return false;
}

bool on_truckersmp_by_title(const GameSystem& system, const std::vector<GameProcess>& games) {
    std::vector<int> pids;
    for (const auto& g : games) {
        if (g.pid > 0) pids.push_back(g.pid);
    }
    // With no usable pid there is nothing to match windows against, so the window list is not
    // requested at all.
    if (pids.empty()) return false;
    bool found = false;
    for (const auto& window : system.list_windows(pids)) {
        if (!window.visible || window.pid <= 0) continue;
        // Ownership is tested again here because list_windows can be swapped, and a replacement
        // need not filter by pid as the default does.
        const bool owned = std::find(pids.begin(), pids.end(), window.pid) != pids.end();
        if (owned && !window.title.empty() && contains(lower_text(window.title), "truckersmp")) {
            found = true;
        }
    }
    return found;
}

}  // namespace

// Expects a name already in lower case, since the comparison is exact. The substring test also
// admits variants such as "core_ets2_x64.dll"; the other four names must match whole.
bool is_truckersmp_module(const std::string& module_name) {
    static const std::array<const char*, 5> names = {"core_ets2.dll", "core_truckersmp.dll", "core_ats.dll",
                                                     "truckersmp-client.dll", "truckersmp.dll"};
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return module_name == n; }) ||
           contains(module_name, "core_ets2");
}

GameDetector::GameDetector(platform::Clock& clock, GameSystem system)
    : m_clock(clock), m_system(std::move(system)) {
    // GameSystem leaves this one function empty by default, and calling an empty std::function
    // throws, so it is filled before detect() can use it.
    if (!m_system.log_folders) {
        m_system.log_folders = [] { return truckersmp_log_folders(); };
    }
}

GameStatus GameDetector::detect_game_and_mode(bool force) {
    // Monotonic: a wall-clock step must neither freeze the cache nor make it run every call.
    const double started = m_clock.monotonic();
    {
        std::lock_guard lock(m_cache_lock);
        // The optional stays empty until a first detection ends, so the first call always detects.
        // After one started at 10.0, a call at 11.9 gets the cached status and one at 12.0 detects
        // again.
        if (!force && m_last_game_check_time &&
            started - *m_last_game_check_time < GAME_STATUS_CACHE_SECONDS) {
            return m_cached_game_status;
        }
    }
    // The detection itself runs unlocked; whoever finishes last sets the cache.
    GameStatus status = detect();
    std::lock_guard lock(m_cache_lock);
    m_cached_game_status = status;
    // The age counts from the start of the detection: one that took 0.5 s is reused for only 1.5 s
    // more.
    m_last_game_check_time = started;
    return status;
}

std::vector<GameProcess> GameDetector::game_processes() {
    const double now = m_clock.monotonic();
    {
        std::lock_guard lock(m_known_lock);
        // The empty check matters because all_of is true for an empty list, which would keep "no
        // game" for ten seconds. Reuse does not renew m_known_since, so a second game started
        // meanwhile is found by the next full scan.
        const bool all_running = !m_known_games.empty() && now - m_known_since < GAME_FULL_SCAN_SECONDS &&
            std::all_of(m_known_games.begin(), m_known_games.end(), [this](const GameProcess& g) {
                const auto who = g.pid > 0 ? m_system.process_identity(g.pid) : std::nullopt;
                // The start time guards against a reused pid: another process under the same
                // number has a different one. An entry with pid 0 fails here, forcing a full scan
                // next time.
                return who && who->start_time == g.start_time;
            });
        if (all_running) return m_known_games;
    }
    std::vector<GameProcess> games;
    if (const auto processes = m_system.list_processes()) {
        for (const auto& p : *processes) {
            if (is_game_image(p.image_name))
                games.push_back({p.pid, p.start_time, is_proton_game_image(p.image_name)});
        }
    }
    if (games.empty()) {
        // Second pass (the process list may have been unreadable a moment ago): ETS2 counts
        // as found, without an id.
        if (const auto processes = m_system.list_processes()) {
            const auto ets2 = std::find_if(processes->begin(), processes->end(), [](const auto& p) {
                return p.image_name == "eurotrucks2.exe" || p.image_name == "eurotrucks2";
            });
            // With pid 0 both TruckersMP checks skip this entry, so detect() reports the game as
            // singleplayer.
            if (ets2 != processes->end()) games.push_back({0, 0, is_proton_game_image(ets2->image_name)});
        }
    }
    std::lock_guard lock(m_known_lock);
    m_known_games = games;
    m_known_since = now;
    return games;
}

GameStatus GameDetector::detect() {
    const std::vector<GameProcess> games = game_processes();
    if (games.empty()) return GameStatus{};

    const bool proton = std::any_of(games.begin(), games.end(), [](const GameProcess& g) { return g.under_proton; });
    // Titles are read only when no module matched, as || stops at the first true.
    const bool truckersmp =
        on_truckersmp_by_modules(m_system, games) || on_truckersmp_by_title(m_system, games);
    if (!truckersmp) return GameStatus{true, MODE_SINGLEPLAYER, SERVER_SINGLEPLAYER, proton};
    return GameStatus{true, MODE_TRUCKERSMP,
                      truckersmp_server_name(m_system.log_folders(), m_clock.now()), proton};
}

std::optional<GamePlugins> game_plugin_files(const GameSystem& system) {
    const auto processes = system.list_processes();
    if (!processes) return std::nullopt;
    for (const auto& p : *processes) {
        if (p.pid <= 0 || !is_game_image(p.image_name)) continue;
        GamePlugins found{p.pid, is_proton_game_image(p.image_name)};
        if (!found.under_proton) {
            found.in_flatpak = system.in_flatpak(p.pid);
            // A native game outside Flatpak is passed over and the search goes on, so a later
            // process may still be the one returned.
            if (!found.in_flatpak) continue;
        }
        const char* plugin = found.under_proton ? "scs-telemetry.dll" : "scs-telemetry.so";
        for (const auto& module : system.loaded_modules(p.pid)) {
            const std::string name = lower_text(module);
            if (name == plugin) found.telemetry_plugin_loaded = true;
            if (name == MIRROR_DLL_NAME) found.mirror_loaded = true;
        }
        return found;
    }
    return std::nullopt;
}

// The order decides the text: a refused sandbox comes before everything, even a missing game, and
// the test for both plugins must precede the single ones or they would hide it. For a native game
// the mirror plugin is not considered.
std::string telemetry_waiting_text(const std::optional<GamePlugins>& game, const platform::TelemetryBlockSource& lookup) {
    if (lookup.refused_game_pid > 0) return WAITING_SANDBOX_REFUSED;
    if (!game) return {};
    if (!game->under_proton) return game->telemetry_plugin_loaded ? "" : WAITING_FLATPAK_MISSING_NATIVE_PLUGIN;
    if (!game->telemetry_plugin_loaded && !game->mirror_loaded) return WAITING_MISSING_BOTH_PLUGINS;
    if (!game->telemetry_plugin_loaded) return WAITING_MISSING_TELEMETRY_PLUGIN;
    if (!game->mirror_loaded) return WAITING_MISSING_MIRROR_PLUGIN;
    return {};
}

GameDetector& process_game_detector() {
    // A function-local static is built once, on first use, even with several threads calling; the
    // free functions below thus share one cache.
    static GameDetector detector(platform::SystemClock::instance());
    return detector;
}

GameStatus detect_game_and_mode(bool force) { return process_game_detector().detect_game_and_mode(force); }

bool is_ets2_running() { return process_game_detector().is_ets2_running(); }

// Any one rule is enough: class or instance name, a title word, or an owner's image name. Empty
// fields and an empty owner list simply match nothing.
bool is_game_window(const platform::WindowInfo& window,
                    const std::vector<std::string>& owner_image_names) {
    if (contains(lower_text(window.class_name), "prism_sub_system") ||
        contains(lower_text(window.instance_name), "prism_sub_system")) {
        return true;
    }
    if (!window.title.empty()) {
        const std::string title = lower_text(window.title);
        for (const char* word : {"euro truck", "truckersmp", "ets2", "american truck"}) {
            if (contains(title, word)) return true;
        }
    }
    return std::any_of(owner_image_names.begin(), owner_image_names.end(), [](const std::string& n) {
        const std::string name = lower_text(n);
        return contains(name, "eurotrucks2") || contains(name, "amtrucks");
    });
}

namespace {

bool window_is_game(platform::WindowId window) {
    const auto info = platform::window_info(window);
    if (!info) return false;
    // Our own windows are never the game, though the main window's title names both games.
    if (info->pid > 0 && info->pid == platform::current_pid()) return false;
    // Only ask /proc when the cheap rules did not already answer.
    return is_game_window(*info, {}) ||
           (info->pid > 0 && is_game_window(platform::WindowInfo{}, platform::process_image_names(info->pid)));
}

}  // namespace

bool is_ets2_foreground(platform::WindowId overlay_window) {
    const platform::ForegroundWindow front = platform::foreground_window_with_changes();
    if (front.id == 0) return false;
    // Answered before the cache is touched, so the overlay being in front does not replace the
    // answer kept for another window.
    if (overlay_window != 0 && overlay_window == front.id) return true;
    // The HUD asks several times a second; the answer for the same window in front is kept for
    // a second instead of reading its title, class and process again each time. "The same"
    // also means no window came or went meanwhile: a new window may reuse a closed one's id.
    static std::mutex lock;
    static platform::ForegroundWindow last;
    static bool last_answer = false;
    static double last_time = 0.0;
    const double now = platform::SystemClock::instance().monotonic();
    {
        std::lock_guard guard(lock);
        if (front.id == last.id && front.desktop_changes == last.desktop_changes &&
            now - last_time < FOREGROUND_ANSWER_SECONDS)
            return last_answer;
    }
    // Runs without the lock, so a slow process lookup does not block other callers; two threads
    // may both work out the answer.
    const bool answer = window_is_game(front.id);
    std::lock_guard guard(lock);
    // All three change under one lock, so a reader cannot pair one window with another's answer. A
    // false answer is kept just like a true one.
    last = front;
    last_answer = answer;
    last_time = now;
    return answer;
}

}  // namespace calvora::tracker::game
