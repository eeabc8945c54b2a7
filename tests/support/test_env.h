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

// Polls `cond` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace calvora::test
