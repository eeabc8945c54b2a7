// A game's sandbox as Flatpak makes one (bubblewrap): a user namespace and a pid namespace of
// its own, a private /dev/shm and /tmp, the rest of the host's file tree read-only. And the
// ordinary user that tests run the product as when they run as root (as CI does).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace calvora::test {

// Who runs a test's programs: this process's own user, or, for a test run as root, an ordinary
// user (TEST_USER, default nobody), whose rights the kernel enforces as for a driver.
struct RunAs {
    std::string user;  // empty: this process's user
    uid_t uid = 0;
    gid_t gid = 0;

    // `argv` run as that user (unchanged for this process's user).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;
    // Hands `path` and everything under it to that user.
    void give(const std::filesystem::path& path) const;
    // A fresh folder under the test root that this user owns (and may reach).
    std::filesystem::path make_dir(const std::string& prefix) const;
};
RunAs ordinary_user();

// `command` run in a fresh sandbox made as Flatpak makes one for a game; the sandbox ends with
// the process that runs this command line. `game_folder` (the game's files, which Steam may
// write; it may be under the host's /tmp, which the sandbox does not see) is shown at its own path.
std::vector<std::string> in_game_sandbox(const std::filesystem::path& game_folder,
                                         const std::vector<std::string>& command);

// Why `who` cannot make such a sandbox on this machine (no bubblewrap, user namespaces
// refused); empty when it can.
std::string game_sandbox_refused(const RunAs& who);

}  // namespace calvora::test
