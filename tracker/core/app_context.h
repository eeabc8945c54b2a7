// What every tracker subsystem is handed: the state record and the injectable services
// (time, UI-thread posting, threads, dialogs, event log, beep, folders). The Qt application
// fills it with real parts; tests fill it with fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/shared_files.h"
#include "calvora/shared/tracker_state.h"

namespace calvora::tracker {

// Dialogs. Called on the UI thread only (background code posts first).
class Prompt {
public:
    virtual ~Prompt() = default;
    virtual bool ask_yes_no(const std::string& title, const std::string& message) = 0;
    virtual void show_info(const std::string& title, const std::string& message) = 0;
    virtual void show_warning(const std::string& title, const std::string& message) = 0;
    virtual void show_error(const std::string& title, const std::string& message) = 0;
    virtual std::optional<std::filesystem::path> choose_folder(const std::string& title) = 0;
};

struct AppContext {
    shared::TrackerState& state;
    platform::Clock& clock;
    platform::Dispatcher& ui;
    platform::ThreadLauncher& threads;
    Prompt& prompt;
    shared::Folders folders;
    // Event log line (any thread; the UI side timestamps and shows it).
    std::function<void(const std::string&)> log = [](const std::string&) {};
    // Warning beep (any thread; returns at once, the tone plays on its own thread).
    std::function<void(bool over_limit)> play_warning_sound = [](bool) {};

    std::filesystem::path config_file() const { return folders.program / shared::CONFIG_FILE_NAME; }
    std::filesystem::path session_file() const { return folders.program / shared::SESSION_STATE_FILE_NAME; }
};

}  // namespace calvora::tracker
