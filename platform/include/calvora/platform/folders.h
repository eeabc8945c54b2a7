// The three folders every program uses (see the README's table):
// install folder (what ships), program folder (what the programs write), temporary folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace calvora::platform {

namespace fs = std::filesystem;

// Folder of the running executable.
fs::path install_dir();
// The install folder when writable, else $XDG_DATA_HOME/calvora (default ~/.local/share/calvora).
fs::path program_dir_for(const fs::path& install);
fs::path program_dir();
// $XDG_RUNTIME_DIR/calvora (0700), else /tmp/calvora-<uid> created 0700 and refused when owned
// by another user or not private. Created on first use. nullopt when refused.
std::optional<fs::path> temp_dir();
// $XDG_DATA_HOME/calvora (default ~/.local/share/calvora); created 0700 on demand.
fs::path user_data_dir();
bool is_writable_dir(const fs::path& dir);
// Creates `dir` (mode 0700) or checks an existing one: a real folder (not a link) owned by us;
// group/other rights on our own folder are removed. nullopt when refused.
std::optional<fs::path> ensure_private_dir(const fs::path& dir);

}  // namespace calvora::platform
