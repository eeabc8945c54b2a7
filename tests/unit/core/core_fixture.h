// A tracker context on fakes, with the test process's private folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "core/app_context.h"
#include "test_env.h"

namespace calvora::test {

// Stands in for the dialogs so that no test waits for a user. The texts collect in shown in call
// order, joined by a bar; the kind of dialog is not kept.
class RecordingPrompt final : public tracker::Prompt {
public:
    bool ask_yes_no(const std::string& t, const std::string& m) override {
        shown.push_back(t + "|" + m);
        // Every question is answered yes, so code under test goes on down the confirmed branch.
        return true;
    }
    void show_info(const std::string& t, const std::string& m) override { shown.push_back(t + "|" + m); }
    void show_warning(const std::string& t, const std::string& m) override { shown.push_back(t + "|" + m); }
    void show_error(const std::string& t, const std::string& m) override { shown.push_back(t + "|" + m); }
    // Picks no folder and adds nothing to shown.
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
    std::vector<std::string> shown;
};

struct CoreFixture {
    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    RecordingPrompt prompt;
    // Must stay last: members are built in declaration order, and this one is given all those
    // above.
    tracker::AppContext ctx{state, clock, ui, threads, prompt, test_folders()};
};

}  // namespace calvora::test
