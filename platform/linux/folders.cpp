// Install, program, temporary and user-data folders by the Linux rules.
#include "calvora/platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace calvora::platform {

namespace {

// An environment folder is used only when it is set and absolute (the XDG rule).
std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

fs::path data_home() {
    if (auto d = env_dir("XDG_DATA_HOME")) return *d;
    if (auto h = env_dir("HOME")) return *h / ".local/share";
    // No HOME in the environment: the account's home folder, never a shared one.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir) / ".local/share";
    const fs::path own = fs::path("/tmp") / ("calvora-home-" + std::to_string(::geteuid()));
    return ensure_private_dir(own).value_or(own);
}

}  // namespace

fs::path install_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

bool is_writable_dir(const fs::path& dir) {
    // Try it for real: access() says yes to root even on a read-only mount.
    std::string tmpl = (dir / ".calvora-write-test-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return true;
}

std::optional<fs::path> ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

fs::path user_data_dir() {
    const fs::path base = data_home();
    const fs::path dir = base / "calvora";
    std::error_code ec;
    fs::create_directories(base, ec);
    ::mkdir(dir.c_str(), 0700);  // an existing folder is kept as it is
    return dir;
}

fs::path program_dir_for(const fs::path& install) {
    if (!install.empty() && is_writable_dir(install)) return install;
    return user_data_dir();
}

fs::path program_dir() { return program_dir_for(install_dir()); }

std::optional<fs::path> temp_dir() {
    if (auto runtime = env_dir("XDG_RUNTIME_DIR")) {
        std::error_code ec;
        if (fs::is_directory(*runtime, ec)) {
            if (auto dir = ensure_private_dir(*runtime / "calvora")) return dir;
        }
    }
    return ensure_private_dir(fs::path("/tmp") / ("calvora-" + std::to_string(::geteuid())));
}

}  // namespace calvora::platform
