// Installs the SCS telemetry plugin that ships in the install folder's plugins/ into every
// Euro Truck Simulator 2 installation found, or into a folder the driver picks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.h"

namespace calvora::tracker::game {

namespace fs = std::filesystem;

// The Windows plugin (loaded by the game under Proton) and the native Linux one, when shipped.
inline constexpr const char* PLUGIN_DLL_NAME = "scs-telemetry.dll";
inline constexpr const char* PLUGIN_SO_NAME = "scs-telemetry.so";

// Texts the driver sees.
inline constexpr const char* PLUGIN_ACTIVE_LOG =
    "🎮 Telemetrie: Pluginul oficial scs-telemetry.dll este activ în ETS2.";
inline constexpr const char* PLUGIN_DIALOG_TITLE = "Plugin Telemetrie";
inline constexpr const char* PLUGIN_INSTALLED_MESSAGE =
    "Pluginul oficial scs-telemetry.dll a fost instalat cu succes în folderul ETS2!";
inline constexpr const char* PLUGIN_INSTALLED_LOG = "✓ Plugin instalat cu succes.";
inline constexpr const char* PLUGIN_FOLDER_DIALOG_TITLE = "Selectați directorul principal Euro Truck Simulator 2";
inline constexpr const char* PLUGIN_SUCCESS_TITLE = "Succes";
inline constexpr const char* PLUGIN_ERROR_TITLE = "Eroare";
inline constexpr const char* PLUGIN_ERROR_MESSAGE = "Nu s-a putut instala pluginul în directorul selectat.";
// "Plugin instalat în:\n<folder>" and "✓ Plugin instalat în <folder>".
std::string plugin_installed_in_message(const fs::path& folder);
std::string plugin_installed_in_log(const fs::path& folder);

// The shipped plugin files in `install_dir`: plugins/<name>, else <name> at the top.
struct PluginSources {
    std::optional<fs::path> dll;
    std::optional<fs::path> so;
    std::optional<fs::path> mirror;  // calvora-telemetry-mirror.dll, for games under Proton
    bool any() const { return dll || so || mirror; }
};

// An installation the game runs from under Proton: it holds the Windows game executable.
bool is_proton_install(const fs::path& ets2_path);
PluginSources find_plugin_sources(const fs::path& install_dir);

// Existing "steamapps/common/Euro Truck Simulator 2" folders under each Steam root and the
// libraries its libraryfolders.vdf lists, each once by exact text, in that order.
std::vector<fs::path> find_ets2_install_paths(const std::vector<fs::path>& steam_roots);

// Copies the plugin into one installation: the .dll into bin/win_x64/plugins (created when
// missing), the .so into bin/linux_x64/plugins of a native installation, and the mirror beside
// the .dll of a Proton installation only (a native game's block needs no mirror); the mirror does
// not count towards the result, which is about the telemetry plugin. Each copy goes to a
// temporary file that then replaces the old plugin, so a game that has it loaded keeps its
// copy intact; the source's modification time is kept. True when a copy succeeded.
bool install_plugin_into(const PluginSources& sources, const fs::path& ets2_path);

class PluginInstaller {
public:
    // `steam_roots`: where to look for Steam (default: the user's Steam folders).
    explicit PluginInstaller(AppContext& ctx, std::optional<std::vector<fs::path>> steam_roots = std::nullopt);

    std::vector<fs::path> find_ets2_install_paths() const;
    // Into `ets2_path` alone when given (a non-empty, existing folder), else into every
    // installation found. False when nothing ships to copy or no copy succeeded.
    bool install_telemetry_plugin(const std::optional<fs::path>& ets2_path = std::nullopt) const;

    // Background, at start: install silently; on success the event log says so (posted).
    void auto_check_plugin_on_start();
    // Runs auto_check_plugin_on_start on a thread of the context's launcher (on a copy of
    // this installer; only the context must outlive the thread).
    void start_auto_check();
    // UI thread, from the plugin buttons: install, else ask for the game's folder.
    void manual_install_plugin();

private:
    AppContext& m_ctx;
    std::optional<std::vector<fs::path>> m_steam_roots;
};

}  // namespace calvora::tracker::game
