// An AppContext of fakes for the overlay tests: fake clock, manual dispatcher, recorded log,
// private folders (program and temporary folder distinct).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "core/app_context.h"
#include "test_env.h"

namespace calvora::test {

class NoPrompt final : public tracker::Prompt {
public:
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    void show_info(const std::string&, const std::string&) override {}
    void show_warning(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
};

struct OverlayContext {
    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    NoPrompt prompt;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    tracker::AppContext ctx;

    explicit OverlayContext(shared::Folders folders = fresh_folders())
        : ctx{state, clock, ui, threads, prompt, std::move(folders)} {
        ctx.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(line);
        };
    }

    std::vector<std::string> logs() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    // Install == program folder, and a separate private temporary folder, both new.
    static shared::Folders fresh_folders() {
        const auto program = make_temp_dir("program");
        const auto temp = make_temp_dir("temp");
        return shared::Folders{program, program, temp};
    }
};

}  // namespace calvora::test
