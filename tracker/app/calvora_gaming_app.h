// The tracker's application object: it is the main window and holds the tracker state, and it
// wires the subsystems (settings and session files, job tracking, backend exchanges, HUD,
// hotkeys, companion, plugin installer) to the window's widgets.
#pragma once

#include <atomic>
#include <filesystem>

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "app/qt_dispatcher.h"
#include "app/window_views.h"
#include "calvora/platform/clock.h"
#include "calvora/platform/key_states.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/tracker_state.h"
#include "core/app_context.h"
#include "ui/tracker_window.h"

namespace calvora::tracker {
namespace core {
class SettingsFile;
class SessionFile;
}  // namespace core
namespace backend {
class BackendServices;
class OnlineDriversFetcher;
class SelfUpdater;
class UpdateChecker;
}  // namespace backend
namespace tracking {
class TrackingEngine;
struct LiveSample;
}  // namespace tracking
namespace overlay {
class CompanionFiles;
class CompanionControl;
class HotkeyPoller;
class InGameHUDOverlay;
}  // namespace overlay
namespace game {
class PluginInstaller;
}
namespace presence {
class DiscordPresence;
}
namespace history {
class HistoryRecorder;
}
}  // namespace calvora::tracker

namespace calvora::tracker::app {

inline constexpr int WINDOW_WIDTH = 980;
inline constexpr int WINDOW_HEIGHT = 710;

// Where the window goes on a screen of the given size: centred, never off the top-left edge.
QPoint centred_position(int screen_width, int screen_height);
// "Calvora Tracker v<version> • TruckersMP & ETS2 Telemetry Companion"
QString window_title();

struct AppOptions {
    shared::Folders folders = shared::Folders::from_platform();
    // Tests hand in their own; the program uses message boxes and detached threads.
    Prompt* prompt = nullptr;
    platform::ThreadLauncher* threads = nullptr;
    platform::KeyStates* keys = nullptr;
    // Construction step 14 (plugin check and silent update check).
    bool start_background_checks = true;
    // How the closing sequence ends the process; default: leave the event loop with 0.
    std::function<void(int)> end_process;
    // Started by the desktop session (the autostart entry): the window starts minimised and is
    // not brought to the front.
    bool start_minimized = false;
    // Where the autostart entry goes; empty: the user's autostart folder.
    std::filesystem::path autostart_file;
};

class CalvoraGamingApp final : public ui::TrackerWindow {
public:
    explicit CalvoraGamingApp(AppOptions options = {});
    ~CalvoraGamingApp() override;

    shared::TrackerState state;
    AppContext& context() { return *m_ctx; }

    // Closing sequence; false when the driver chose to keep the window open.
    bool on_app_closing();
    void _ensure_window_shown();

    // One live refresh (UI thread), posted by the telemetry listener per sample.
    void update_live_ui(const tracking::LiveSample& sample);
    // The full HUD and companion sync.
    void sync_hud_overlay();

    // Button operations.
    void toggle_overlay() override;
    void toggle_cabphone() override;
    void play_warning_sound(bool over_limit) override;
    void check_for_updates(bool silent) override;
    void manual_install_plugin() override;
    void open_website() override;
    void do_login(bool auto_resume_tracking) override;
    void do_logout() override;
    void fetch_online_drivers_list() override;
    void save_settings_from_view() override;
    void set_discord_presence(bool on) override;
    void set_autostart(bool on) override;
    std::shared_ptr<history::HistoryStore> history_store() override;

    backend::BackendServices* backend() { return m_backend.get(); }
    tracking::TrackingEngine* tracking() { return m_tracking.get(); }
    double shift_km() const { return m_shift_km; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void apply_restore_plan();
    void count_shift_distance();
    void show_download_progress(bool shown);

    AppOptions m_options;
    QtDispatcher m_dispatcher;
    platform::DetachingLauncher m_detaching;
    platform::SystemKeyStates m_system_keys;
    std::unique_ptr<Prompt> m_own_prompt;
    std::unique_ptr<AppContext> m_ctx;
    std::unique_ptr<core::SettingsFile> m_settings;
    std::unique_ptr<core::SessionFile> m_session;
    WindowBackendView m_backend_view;
    WindowOverlayButtons m_overlay_buttons;
    WindowDriversView m_drivers_view;
    std::unique_ptr<WindowTrackingView> m_tracking_view;
    std::unique_ptr<overlay::InGameHUDOverlay> m_hud;
    // Nobody sees the live values (window minimised, HUD hidden): set by each live refresh,
    // read by the listener.
    std::atomic<bool> m_live_unseen{false};
    std::unique_ptr<overlay::CompanionFiles> m_companion_files;
    std::unique_ptr<overlay::HotkeyPoller> m_hotkeys;
    std::unique_ptr<overlay::CompanionControl> m_companion;
    // Before the subsystems that report to it, so it outlives them.
    std::unique_ptr<history::HistoryRecorder> m_history;
    std::unique_ptr<backend::BackendServices> m_backend;
    std::unique_ptr<tracking::TrackingEngine> m_tracking;
    std::unique_ptr<game::PluginInstaller> m_plugins;
    std::unique_ptr<backend::OnlineDriversFetcher> m_drivers;
    std::unique_ptr<backend::SelfUpdater> m_updater;
    std::unique_ptr<backend::UpdateChecker> m_update_check;
    std::unique_ptr<presence::DiscordPresence> m_presence;
    QPointer<QWidget> m_download_progress;

    std::string m_last_truck_name;
    std::optional<double> m_prev_odometer;
    double m_shift_km = 0.0;
    bool m_closing = false;
};

}  // namespace calvora::tracker::app
