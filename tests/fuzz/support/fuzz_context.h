// A tracker context over a private folder for fuzz targets (no threads, no dialogs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app_context.h"

namespace calvora::fuzz {

class NoPrompt final : public tracker::Prompt {
public:
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    void show_info(const std::string&, const std::string&) override {}
    void show_warning(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
};

struct FuzzContext {
    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    NoPrompt prompt;
    tracker::AppContext ctx{state, clock, ui, threads, prompt, folders()};

    static shared::Folders folders() {
        static const std::filesystem::path dir = [] {
            std::string tmpl = (std::filesystem::temp_directory_path() / "calvora-fuzz-XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) std::abort();
            return std::filesystem::path(tmpl);
        }();
        return shared::Folders{dir, dir, dir};
    }
};

}  // namespace calvora::fuzz
