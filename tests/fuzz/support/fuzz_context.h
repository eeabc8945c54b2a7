// A tracker context over a private folder for fuzz targets (no dialogs shown, joinable
// threads, a fake clock). Every dialog text and event log line must be valid UTF-8: the
// window would show anything else garbled.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/app_context.h"
#include "fuzz_check.h"

namespace calvora::fuzz {

inline void shown_text(const std::string& t) { expect(valid_utf8(t), "a text shown to the driver is not UTF-8"); }

class NoPrompt final : public tracker::Prompt {
public:
    bool ask_yes_no(const std::string& t, const std::string& m) override { return shown(t, m), false; }
    void show_info(const std::string& t, const std::string& m) override { shown(t, m); }
    void show_warning(const std::string& t, const std::string& m) override { shown(t, m); }
    void show_error(const std::string& t, const std::string& m) override { shown(t, m); }
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }

private:
    static void shown(const std::string& t, const std::string& m) {
        shown_text(t);
        shown_text(m);
    }
};

struct FuzzContext {
    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    NoPrompt prompt;
    tracker::AppContext ctx{state, clock, ui, threads, prompt, folders()};

    FuzzContext() { ctx.log = [](const std::string& line) { shown_text(line); }; }

    static shared::Folders folders() {
        static const std::filesystem::path dir = process_dir("calvora-fuzz");
        return shared::Folders{dir, dir, dir};
    }
};

}  // namespace calvora::fuzz
