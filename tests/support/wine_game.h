// The game under Wine for end-to-end tests: a fresh Wine prefix in the test's own folder, a
// Proton-like game folder (bin/win_x64/eurotrucks2.exe with its plugins/), and the game host
// (calvora-game-host.exe, playing the game's side of the plugin interface) started in it.
// The destructor ends the game and that prefix's wineserver, which would otherwise keep the
// test runner's pipes open.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace calvora::test {

class WineGame {
public:
    // Creates the prefix under `dir` (about 10-15 s). ok() says whether it worked.
    explicit WineGame(const std::filesystem::path& dir);
    ~WineGame();
    WineGame(const WineGame&) = delete;
    WineGame& operator=(const WineGame&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // The game install: <dir>/game, the executable in bin/win_x64, plugins beside it.
    std::filesystem::path game_folder() const { return m_dir / "game"; }
    std::filesystem::path plugins_folder() const { return game_folder() / "bin" / "win_x64" / "plugins"; }
    // Puts the built mirror plugin into the game's plugins folder.
    bool add_mirror_plugin() const;
    // Starts the game playing `scenario` (a simulator scenario file); output in <dir>/game.out.
    bool start(const std::filesystem::path& scenario) { return start(std::vector<std::string>{scenario.string()}); }
    // The same with the host's own arguments (e.g. "--bench", "2000").
    bool start(const std::vector<std::string>& args);
    // The game in a sandbox as Flatpak Steam makes one (game_sandbox.h), with its own /dev/shm,
    // where the mirror's copy then lands; the prefix and the game folder are shown inside.
    bool start_in_sandbox(const std::filesystem::path& scenario);
    ChildProcess& process() { return m_game; }
    std::string output() const;
    // Waits for the game to end on its own (a scenario's end or crash).
    std::optional<int> wait(std::chrono::milliseconds limit) { return m_game.wait(limit); }

    std::map<std::string, std::string> env() const;

private:
    bool start_game(const std::vector<std::string>& args, bool sandboxed);

    std::filesystem::path m_dir, m_prefix, m_loader;
    std::string m_error;
    ChildProcess m_game;
};

}  // namespace calvora::test
