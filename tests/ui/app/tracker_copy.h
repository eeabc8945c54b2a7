// The real calvora_tracker for tests on a private X display: a copy in a folder of its own (its
// install and program folder) with the given settings file, started on the xcb platform.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "test_env.h"

namespace calvora::test {

// A copy in a fresh folder with the given settings file, and how to start it there (on the xcb
// platform; a test of the program's own choice of platform erases that).
inline ChildProcess::Options tracker_copy(const std::string& folder_prefix, const std::string& settings_json) {
    const std::filesystem::path dir = make_temp_dir(folder_prefix);
    std::filesystem::copy_file(build_bin_dir() / "calvora_tracker", dir / "calvora_tracker");
    write_text(dir / "tracker_config.json", settings_json);
    ChildProcess::Options o;
    o.argv = {(dir / "calvora_tracker").string()};
    o.cwd = dir;
    o.env = {{"QT_QPA_PLATFORM", "xcb"}};
    return o;
}

// Starts a copy and waits until its main window shows.
inline ::testing::AssertionResult start_tracker_copy(ChildProcess& tracker, const ChildProcess::Options& copy) {
    if (!tracker.start(copy)) return ::testing::AssertionFailure() << tracker.error();
    const bool shown = wait_until(
        [] {
            for (const auto& w : platform::list_top_level_windows())
                if (w.title.find("Calvora Tracker") != std::string::npos && w.visible) return true;
            return false;
        },
        std::chrono::seconds(20));
    if (!shown) return ::testing::AssertionFailure() << "the tracker's window did not show";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult start_tracker_copy(ChildProcess& tracker, const std::string& folder_prefix,
                                                     const std::string& settings_json) {
    return start_tracker_copy(tracker, tracker_copy(folder_prefix, settings_json));
}

}  // namespace calvora::test
