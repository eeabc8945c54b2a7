// Shared parts of the game tests: a recording prompt, a context with fakes, file-time helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/tracker_state.h"
#include "core/app_context.h"
#include "test_env.h"

namespace calvora::test {

namespace fs = std::filesystem;

// Records every dialog as "<kind>|<title>|<message>"; the folder dialog answers `folder_answer`.
class RecordingPrompt final : public tracker::Prompt {
public:
    // In the order shown, so a test can compare the whole sequence of dialogs at once.
    std::vector<std::string> shown;
    std::optional<fs::path> folder_answer;

    // Answers no to each question, so code that asks first goes down its refused path.
    bool ask_yes_no(const std::string& title, const std::string& message) override {
        shown.push_back("ask|" + title + "|" + message);
        return false;
    }
    void show_info(const std::string& title, const std::string& message) override {
        shown.push_back("info|" + title + "|" + message);
    }
    void show_warning(const std::string& title, const std::string& message) override {
        shown.push_back("warning|" + title + "|" + message);
    }
    void show_error(const std::string& title, const std::string& message) override {
        shown.push_back("error|" + title + "|" + message);
    }
    // Without a `folder_answer` this returns nothing, as when the driver cancels the dialog.
    std::optional<fs::path> choose_folder(const std::string& title) override {
        shown.push_back("folder|" + title);
        return folder_answer;
    }
};

// Owns all that an AppContext refers to, so it must outlive the objects built on `ctx`.
struct GameContext {
    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    RecordingPrompt prompt;
    // Guards log_lines, which may be written from a worker thread while the test reads it.
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    // Must stay below the members it is given: they are built in the order declared, and `ctx`
    // takes them in its constructor.
    tracker::AppContext ctx{state, clock, ui, threads, prompt, test_folders()};

    GameContext() {
        ctx.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(line);
        };
    }
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }
};

}  // namespace calvora::test
