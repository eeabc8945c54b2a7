/*
 * Gives the test process a temporary root folder, points its home and XDG variables into it, and
 * deletes it through an exit handler. init_test_environment has to run first, since the folder
 * functions derive their paths from g_root, which is empty until then. The remaining helpers read
 * and write whole files, look up the build and source folders, and poll a condition.
 */
#include "test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace calvora::test {

namespace {
fs::path g_root;

void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

void remove_root() {
    if (!g_root.empty() && !std::getenv("CALVORA_KEEP_TEST_DIRS")) {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    }
}
}  // namespace

void init_test_environment() {
    // A second call keeps the first root and registers no second exit handler.
    if (!g_root.empty()) return;
    std::string tmpl = (fs::temp_directory_path() / "calvora-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    g_root = tmpl;
    for (const char* sub : {"home", "runtime", "program", "home/.local/share", "home/.config"}) {
        fs::create_directories(g_root / sub);
    }
    ::chmod((g_root / "runtime").c_str(), 0700);
    set_env("HOME", g_root / "home");
    set_env("XDG_RUNTIME_DIR", g_root / "runtime");
    // Set as well as HOME, because inherited XDG values would take precedence over the defaults
    // under HOME.
    set_env("XDG_DATA_HOME", g_root / "home/.local/share");
    set_env("XDG_CONFIG_HOME", g_root / "home/.config");
    std::atexit(remove_root);
}

fs::path test_root() { return g_root; }
fs::path program_dir() { return g_root / "program"; }
fs::path runtime_dir() { return g_root / "runtime"; }
fs::path home_dir() { return g_root / "home"; }

shared::Folders test_folders() {
    const fs::path temp = runtime_dir() / "calvora";
    fs::create_directories(temp);
    ::chmod(temp.c_str(), 0700);
    return shared::Folders{program_dir(), program_dir(), temp};
}

fs::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (g_root / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside tmpl, so the string holds the real path afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

fs::path build_bin_dir() {
    const char* v = std::getenv("CALVORA_BUILD_BIN");
    return v ? fs::path(v) : fs::path();
}

fs::path source_dir() {
    const char* v = std::getenv("CALVORA_SOURCE_DIR");
    return v ? fs::path(v) : fs::path();
}

std::string read_text(const fs::path& p) {
    // A file that cannot be opened reads as empty text, with no error.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked once more so that a condition met during the last sleep counts; with a zero timeout
    // this is the one check.
    return cond();
}

}  // namespace calvora::test
