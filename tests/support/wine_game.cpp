/*
 * Runs a game host program under Wine in a prefix of its own. The constructor finds the loader and
 * fills the prefix with wineboot; add_mirror_plugin and the start methods then copy built files
 * into the game's folders, and start_game launches the host directly or inside the game sandbox.
 * The Wine commands share env(), which ties them to the one prefix.
 */
#include "wine_game.h"

#include "game_sandbox.h"

#include <unistd.h>

#include "test_env.h"

namespace calvora::test {

namespace fs = std::filesystem;

namespace {

// Debian's wine64 without its recommends has no wine64 on PATH: the loader sits in /usr/lib/wine.
fs::path find_wine_loader() {
    // The first executable path wins; an empty result tells the constructor that Wine is missing.
    for (const char* p : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/lib/wine/wine"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

fs::path wineserver_beside(const fs::path& loader) {
    for (const fs::path& p : {loader.parent_path() / "wineserver", fs::path("/usr/lib/wine/wineserver"),
                              fs::path("/usr/bin/wineserver")})
        if (::access(p.c_str(), X_OK) == 0) return p;
    return {};
}

}  // namespace

WineGame::WineGame(const fs::path& dir) : m_dir(dir), m_prefix(dir / "wine-prefix"), m_loader(find_wine_loader()) {
    if (m_loader.empty()) {
        m_error = "no Wine loader (install wine64, see scripts/packages.txt)";
        return;
    }
    fs::create_directories(m_dir);
    const auto boot = ChildProcess::run({{m_loader.string(), "wineboot", "-i"}, env(), m_dir, {}, {}},
                                        std::chrono::seconds(120));
    // A zero status alone is not enough: the prefix counts as ready once system32 is there too.
    if (boot.status != 0 || !fs::exists(m_prefix / "drive_c" / "windows" / "system32")) {
        m_error = "wineboot failed (status " + std::to_string(boot.status) + "): " + boot.err;
    }
}

WineGame::~WineGame() {
    // The order matters: the game ends first, then wineserver -k ends what still runs in this
    // prefix, and then the files they used can go.
    m_game.terminate(std::chrono::milliseconds(2000));
    const fs::path server = wineserver_beside(m_loader);
    if (!server.empty()) ChildProcess::run({{server.string(), "-k"}, env(), m_dir, {}, {}}, std::chrono::seconds(20));
    std::error_code ec;
    fs::remove_all(m_prefix, ec);  // some 700 MB
}

// The empty value after the equals sign disables mscoree and mshtml, the libraries behind those
// prompts.
std::map<std::string, std::string> WineGame::env() const {
    // No Mono or Gecko install prompts; quiet.
    return {{"WINEPREFIX", m_prefix.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
}

bool WineGame::add_mirror_plugin() const {
    std::error_code ec;
    fs::create_directories(plugins_folder(), ec);
    // False when the copy fails, for instance because the plugin was not built; m_error stays as
    // it was.
    return fs::copy_file(build_bin_dir() / "plugins" / "calvora-telemetry-mirror.dll",
                         plugins_folder() / "calvora-telemetry-mirror.dll", fs::copy_options::overwrite_existing, ec);
}

bool WineGame::start(const std::vector<std::string>& args) { return start_game(args, false); }

bool WineGame::start_in_sandbox(const fs::path& scenario) { return start_game({scenario.string()}, true); }

bool WineGame::start_game(const std::vector<std::string>& args, bool sandboxed) {
    const fs::path bin = game_folder() / "bin" / "win_x64";
    std::error_code ec;
    fs::create_directories(plugins_folder(), ec);
    fs::copy_file(build_bin_dir().parent_path() / "tests-bin" / "calvora-game-host.exe", bin / "eurotrucks2.exe",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) {
        m_error = "cannot copy the game host: " + ec.message();
        return false;
    }
    // The program's name is relative to bin, the folder handed to m_game.start below.
    std::vector<std::string> argv{m_loader.string(), "eurotrucks2.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The whole of m_dir is shown to the sandbox, because it also holds the Wine prefix, which
    // Wine writes to.
    if (sandboxed) argv = in_game_sandbox(m_dir, argv);
    if (!m_game.start({argv, env(), bin, m_dir / "game.out", m_dir / "game.err"})) {
        m_error = m_game.error();
        return false;
    }
    return true;
}

std::string WineGame::output() const { return read_text(m_dir / "game.out") + read_text(m_dir / "game.err"); }

}  // namespace calvora::test
