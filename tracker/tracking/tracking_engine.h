// Job tracking as one object for the application: the listener, the job engine and the
// tracking control (start_auto_tracking, game start and stop handlers).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "calvora/platform/telemetry_reader.h"
#include "core/app_context.h"
#include "tracking/job_engine.h"
#include "tracking/telemetry_listener.h"
#include "tracking/tracking_hooks.h"
#include "tracking/tracking_view.h"

namespace calvora::tracker::tracking {

class TrackingEngine {
public:
    // `view` must outlive the engine; so must everything `ctx` refers to. The reader is the
    // listener's own (its event memory belongs to this consumer).
    TrackingEngine(AppContext& ctx, TrackingHooks hooks, TrackingView& view,
                   std::unique_ptr<platform::TelemetryReader> reader);
    TrackingEngine(const TrackingEngine&) = delete;
    TrackingEngine& operator=(const TrackingEngine&) = delete;

    // UI thread or heartbeat thread: sets is_tracking and starts the listener unless one runs.
    void start_auto_tracking();
    // UI thread, posted by the listener.
    void on_game_started();
    void on_game_stopped();

    bool listener_running() const { return m_listener_running.load(); }

    // The job handlers and alerts (UI thread), for the session restore and job submission.
    JobEngine& jobs() { return m_jobs; }
    TelemetryListener& listener() { return m_listener; }
    const TrackingHooks& hooks() const { return m_hooks; }

private:
    AppContext& m_ctx;
    TrackingHooks m_hooks;
    TrackingView& m_view;
    std::unique_ptr<platform::TelemetryReader> m_reader;
    JobEngine m_jobs;
    TelemetryListener m_listener;
    std::mutex m_start_mutex;
    std::atomic<bool> m_listener_running{false};
};

}  // namespace calvora::tracker::tracking
