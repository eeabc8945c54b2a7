/*
 * Copies the shipped plugin files into game installations. The start-up check and the manual
 * button both go through install_telemetry_plugin, which looks up the shipped files, takes either
 * the given folder or the installations found through the Steam libraries, and hands each one to
 * install_plugin_into. That decides which files suit the installation and leaves the replacing of
 * a file to copy_plugin. File system errors are taken as error codes and end as false or a skipped
 * entry, so one bad folder does not end the run.
 */
#include "game/plugin_installer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "game/game_detection.h"
#include "game/steam_folders.h"

namespace calvora::tracker::game {

namespace {

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// The order of the candidates is the priority: the first regular file wins, and one that cannot be
// examined is passed over.
std::optional<fs::path> first_file(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

// Copy to a fresh temporary name beside the target, stamp the source's time, rename over.
bool copy_plugin(const fs::path& source, const fs::path& target_dir, const std::string& name) {
    // Shared by all calls in the process. With the process id it gives the start-up thread and a
    // click on the button different temporary names, even for the same target.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    // A folder that already exists leaves ec clear, so installing again passes here.
    if (ec || !is_dir(target_dir)) return false;
    // The temporary file sits in the target folder itself because rename cannot move a file across
    // file systems, and within one it replaces the old plugin in a single step.
    const fs::path temp = target_dir / ("." + name + ".calvora-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++));
    const auto cleanup = [&] {
        std::error_code ignored;
        fs::remove(temp, ignored);
    };
    if (!fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec)) {
        cleanup();
        return false;
    }
    const auto mtime = fs::last_write_time(source, ec);
    // Each step runs only while ec is clear, so a failure to read or set the time also prevents
    // the rename and the old plugin stays in place.
    if (!ec) fs::last_write_time(temp, mtime, ec);
    if (!ec) fs::rename(temp, target_dir / name, ec);
    if (ec) {
        cleanup();
        return false;
    }
    return true;
}

}  // namespace

std::string plugin_installed_in_message(const fs::path& folder) {
    return "Plugin instalat în:\n" + folder.string();
}

std::string plugin_installed_in_log(const fs::path& folder) {
    return "✓ Plugin instalat în " + folder.string();
}

PluginSources find_plugin_sources(const fs::path& install_dir) {
    PluginSources s;
    if (install_dir.empty()) return s;
    s.dll = first_file({install_dir / "plugins" / PLUGIN_DLL_NAME, install_dir / PLUGIN_DLL_NAME});
    s.so = first_file({install_dir / "plugins" / PLUGIN_SO_NAME, install_dir / PLUGIN_SO_NAME});
    s.mirror = first_file({install_dir / "plugins" / MIRROR_DLL_NAME, install_dir / MIRROR_DLL_NAME});
    return s;
}

bool is_proton_install(const fs::path& ets2_path) {
    std::error_code ec;
    const fs::path bin = ets2_path / "bin" / "win_x64";
    // Either game's executable is enough. The error code is not read, since a file that cannot be
    // examined counts as absent.
    return fs::is_regular_file(bin / "eurotrucks2.exe", ec) || fs::is_regular_file(bin / "amtrucks.exe", ec);
}

std::vector<fs::path> find_ets2_install_paths(const std::vector<fs::path>& steam_roots) {
    std::vector<fs::path> out;
    for (const auto& lib : steam_library_folders(steam_roots)) {
        const fs::path candidate = lib / "steamapps" / "common" / ETS2_FOLDER_NAME;
        // Compares the path text without resolving symbolic links, so one folder reached by two
        // different paths is listed twice and gets its copies twice.
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const fs::path& p) { return p.native() == candidate.native(); });
        if (!seen && is_dir(candidate)) out.push_back(candidate);
    }
    return out;
}

bool install_plugin_into(const PluginSources& sources, const fs::path& ets2_path) {
    // Stops a missing folder here, before copy_plugin would create bin/win_x64/plugins and its
    // parents under it.
    if (!is_dir(ets2_path)) return false;
    bool copied = false;
    if (sources.dll) {
        copied = copy_plugin(*sources.dll, ets2_path / "bin" / "win_x64" / "plugins", PLUGIN_DLL_NAME) || copied;
    }
    if (sources.so && is_dir(ets2_path / "bin" / "linux_x64")) {
        // The call stands to the left of ||, so the .so is still copied after the .dll has
        // succeeded; with the operands swapped it would be skipped.
        copied = copy_plugin(*sources.so, ets2_path / "bin" / "linux_x64" / "plugins", PLUGIN_SO_NAME) || copied;
    }
    if (sources.mirror && is_proton_install(ets2_path)) {
        copy_plugin(*sources.mirror, ets2_path / "bin" / "win_x64" / "plugins", MIRROR_DLL_NAME);
    }
    return copied;
}

PluginInstaller::PluginInstaller(AppContext& ctx, std::optional<std::vector<fs::path>> steam_roots)
    : m_ctx(ctx), m_steam_roots(std::move(steam_roots)) {}

std::vector<fs::path> PluginInstaller::find_ets2_install_paths() const {
    // A list that was given but is empty means no roots at all; the defaults stand in only when no
    // list was given.
    return game::find_ets2_install_paths(m_steam_roots ? *m_steam_roots : default_steam_roots());
}

bool PluginInstaller::install_telemetry_plugin(const std::optional<fs::path>& ets2_path) const {
    const PluginSources sources = find_plugin_sources(m_ctx.folders.install);
    if (!sources.any()) return false;
    const std::vector<fs::path> targets = ets2_path ? std::vector<fs::path>{*ets2_path} : find_ets2_install_paths();
    bool any = false;
    for (const auto& target : targets) {
        // One folder failing (no access, disappeared) does not stop the others.
        any = install_plugin_into(sources, target) || any;
    }
    return any;
}

void PluginInstaller::auto_check_plugin_on_start() {
    if (!install_telemetry_plugin()) return;
    // The posted task holds its own copy of log, because this installer may be gone by the time
    // the UI runs it.
    auto log = m_ctx.log;
    m_ctx.ui.post([log] { log(PLUGIN_ACTIVE_LOG); });
}

void PluginInstaller::start_auto_check() {
    // The thread works on its own copy: this object may be gone before it runs.
    m_ctx.threads.start("plugin-check", [self = *this]() mutable { self.auto_check_plugin_on_start(); });
}

void PluginInstaller::manual_install_plugin() {
    // False covers nothing shipped, no installation found and failed copies alike, so each of
    // these leads to the folder question below.
    if (install_telemetry_plugin()) {
        m_ctx.prompt.show_info(PLUGIN_DIALOG_TITLE, PLUGIN_INSTALLED_MESSAGE);
        m_ctx.log(PLUGIN_INSTALLED_LOG);
        return;
    }
    const auto folder = m_ctx.prompt.choose_folder(PLUGIN_FOLDER_DIALOG_TITLE);
    // A dialog that returns no folder ends the action without a message; the error box is kept for
    // a folder that was tried.
    if (!folder || folder->empty()) return;
    if (install_telemetry_plugin(*folder)) {
        m_ctx.prompt.show_info(PLUGIN_SUCCESS_TITLE, plugin_installed_in_message(*folder));
        m_ctx.log(plugin_installed_in_log(*folder));
    } else {
        m_ctx.prompt.show_error(PLUGIN_ERROR_TITLE, PLUGIN_ERROR_MESSAGE);
    }
}

}  // namespace calvora::tracker::game
