// The telemetry listener: one sampling pass about every 0.08 s while tracking is on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "calvora/platform/telemetry_reader.h"
#include "core/app_context.h"
#include "core/driving_rules.h"
#include "tracking/job_engine.h"
#include "tracking/tracking_hooks.h"
#include "tracking/tracking_view.h"

namespace calvora::tracker::tracking {

inline constexpr double SAMPLE_PAUSE_S = 0.08;
inline constexpr double NO_GAME_PAUSE_S = 2.0;
inline constexpr double NO_TELEMETRY_PAUSE_S = 1.0;
// While nobody sees the live values (window minimised, HUD hidden) the UI thread is woken for
// them at this pace only: what it still feeds, the phone's file, is written no faster.
inline constexpr double UNSEEN_LIVE_REFRESH_S = 0.1;
// Where the block was found, logged when that changes (not at every reconnect).
inline constexpr const char* BLOCK_ON_HOST_LOG = "🎮 Telemetrie: blocul jocului citit din /dev/shm.";
// "... (procesul <pid>) ...": a game in a sandbox (Flatpak Steam), read without an override.
std::string block_in_sandbox_log(int game_pid);

class TelemetryListener {
public:
    // `on_game_started` / `on_game_stopped` are posted to the UI thread when this run connects
    // to the game's telemetry or loses it.
    TelemetryListener(AppContext& ctx, const TrackingHooks& hooks, TrackingView& view, JobEngine& jobs,
                      platform::TelemetryReader& reader, std::function<void()> on_game_started,
                      std::function<void()> on_game_stopped);

    // Runs passes until is_tracking is false at the top of one. Does not de-initialise the reader.
    void real_telemetry_listener_loop();

    // One pass. Returns the pause before the next pass, or nothing when the loop must end.
    std::optional<double> run_pass();
    // Starts a new run's bookkeeping (the connected marker), as the loop does when it starts.
    void begin_run() { m_connected = false; }
    bool connected_marker() const { return m_connected; }

private:
    void sample(const platform::TelemetrySnapshot& snap);
    void speed_rule(double speed_kmh);
    void post_log(const std::string& text);
    void log_block_place();

    AppContext& m_ctx;
    const TrackingHooks& m_hooks;
    TrackingView& m_view;
    JobEngine& m_jobs;
    platform::TelemetryReader& m_reader;
    std::function<void()> m_on_game_started;
    std::function<void()> m_on_game_stopped;
    bool m_connected = false;  // this run initialised the reader
    double m_last_live_refresh = -1e9;
    std::string m_shift_text;  // the shift timer's text last sent to the window
    platform::TelemetryBlockSource::Place m_logged_place = platform::TelemetryBlockSource::Place::none;
};

}  // namespace calvora::tracker::tracking
