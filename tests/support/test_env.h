// Private folders for one test process, and small helpers tests share.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "calvora/shared/shared_files.h"

namespace calvora::test {

namespace fs = std::filesystem;

// Creates the folders and points HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME at them.
void init_test_environment();
fs::path test_root();     // removed at exit unless CALVORA_KEEP_TEST_DIRS is set
fs::path program_dir();   // a writable folder standing for the install/program folder
fs::path runtime_dir();
fs::path home_dir();
// Folders with install == program == program_dir(), temp == runtime_dir()/calvora.
shared::Folders test_folders();
// A fresh empty folder under the test root.
fs::path make_temp_dir(const std::string& prefix);

// The build's output folder with both programs (CALVORA_BUILD_BIN) and the source tree.
fs::path build_bin_dir();
fs::path source_dir();

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);

// A file time `seconds` since the epoch (the unit of Clock::now()), and the wall clock's now.
inline fs::file_time_type file_time(double seconds) {
    const auto sys = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    return std::chrono::file_clock::from_sys(sys);
}

inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace calvora::test
