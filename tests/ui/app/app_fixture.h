// The application object on the offscreen platform with private folders, a recording prompt,
// joinable threads and fake keys: what the offscreen app tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/calvora_gaming_app.h"
#include "calvora/platform/key_states.h"
#include "test_env.h"

namespace calvora::test {

// Stands in for the user and the system around the application object: the prompt answers at once
// and keeps what was shown, and the fixture passes it in with its own folders, threads and keys.
// The application gets plain pointers to these members, so it must be destroyed before the
// fixture, as a local in the test body is.
struct RecordingPrompt : tracker::Prompt {
    std::vector<std::string> seen;  // "kind|title|message"
    bool answer = true;
    bool ask_yes_no(const std::string& t, const std::string& m) override {
        seen.push_back("ask|" + t + "|" + m);
        return answer;
    }
    void show_info(const std::string& t, const std::string& m) override { seen.push_back("info|" + t + "|" + m); }
    void show_warning(const std::string& t, const std::string& m) override { seen.push_back("warning|" + t + "|" + m); }
    void show_error(const std::string& t, const std::string& m) override { seen.push_back("error|" + t + "|" + m); }
    // Acts like a cancelled choice and leaves no entry in seen.
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        folders = test_folders();
        // Needs folders set first, as the path is built from it. A missing file is no error for
        // remove_all.
        std::filesystem::remove_all(config_file());
        std::filesystem::remove_all(session_file());
    }
    std::unique_ptr<tracker::app::CalvoraGamingApp> make_app() {
        tracker::app::AppOptions o;
        o.folders = folders;
        o.prompt = &prompt;
        o.threads = &threads;
        o.keys = &keys;
        o.start_background_checks = false;
        // Records the exit code in place of ending the test process.
        o.end_process = [this](int code) { ended_with = code; };
        return std::make_unique<tracker::app::CalvoraGamingApp>(std::move(o));
    }
    std::filesystem::path config_file() const { return folders.program / "tracker_config.json"; }
    std::filesystem::path session_file() const { return folders.program / "tracker_session_state.json"; }

    shared::Folders folders;
    RecordingPrompt prompt;
    platform::JoiningLauncher threads;
    platform::FakeKeyStates keys;
    std::optional<int> ended_with;
};

}  // namespace calvora::test
