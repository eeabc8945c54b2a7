/*
 * Builds command lines that run a program as an ordinary user or inside a bubblewrap sandbox, and
 * prepares folders that user can write to. ordinary_user() picks the identity; an empty user name
 * in it means that no switch is needed, so wrap() returns the command unchanged and give() does
 * nothing. The wrappers only build argument lists, and game_sandbox_refused() tries the
 * combination out through ChildProcess.
 */
#include "game_sandbox.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "child_process.h"
#include "test_env.h"

namespace calvora::test {

namespace fs = std::filesystem;

std::vector<std::string> RunAs::wrap(const std::vector<std::string>& argv) const {
    if (user.empty()) return argv;
    std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                 "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void RunAs::give(const fs::path& path) const {
    if (user.empty()) return;
    std::error_code ec;
    if (::lchown(path.c_str(), uid, gid) != 0) return;
    // symlink_status does not follow links, so a link to a folder is handed over itself but never
    // walked.
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ::lchown(it->path().c_str(), uid, gid);
}

fs::path RunAs::make_dir(const std::string& prefix) const {
    if (!user.empty()) ::chmod(test_root().c_str(), 0711);  // passable, not listable
    const fs::path dir = make_temp_dir(prefix);
    give(dir);
    return dir;
}

RunAs ordinary_user() {
    RunAs who;
    if (::geteuid() != 0) {
        who.uid = ::geteuid();
        who.gid = ::getegid();
        return who;
    }
    const char* name = std::getenv("TEST_USER");
    who.user = name && *name ? name : "nobody";
    if (const passwd* pw = ::getpwnam(who.user.c_str())) {
        who.uid = pw->pw_uid;
        who.gid = pw->pw_gid;
    } else {
        // Without an account entry, 65534 serves as both ids, the usual "nobody" number on Linux.
        who.uid = who.gid = 65534;
    }
    return who;
}

// bwrap applies its mounts in order: the private /dev/shm must come after --dev, and the game
// folder after the empty /tmp, or a folder below /tmp would be hidden.
std::vector<std::string> in_game_sandbox(const fs::path& game_folder, const std::vector<std::string>& command) {
    // What Flatpak gives a game without --device=shm: its own /dev/shm (a tmpfs), its own
    // /tmp, its own pid namespace, an unprivileged user namespace.
    std::vector<std::string> argv{"/usr/bin/bwrap", "--unshare-user", "--unshare-pid", "--die-with-parent",
                                  "--ro-bind", "/", "/", "--dev", "/dev", "--tmpfs", "/dev/shm",
                                  "--proc", "/proc", "--tmpfs", "/tmp", "--bind", game_folder.string(),
                                  game_folder.string(), "--setenv", "XDG_RUNTIME_DIR", "/tmp", "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string game_sandbox_refused(const RunAs& who) {
    if (!fs::exists("/usr/bin/bwrap")) return "bubblewrap (/usr/bin/bwrap) is not installed";
    // A harmless command goes through the same wrapping as a real one, so any refusal shows up
    // here as a non-zero status with bwrap's own message.
    const auto r = ChildProcess::run({who.wrap(in_game_sandbox("/usr", {"/bin/true"})), {}, "/", {}, {}});
    if (r.status != 0)
        return "this machine refuses user namespaces to " + (who.user.empty() ? std::string("this user") : who.user) +
               " (bwrap: " + r.err + ")";
    return {};
}

}  // namespace calvora::test
