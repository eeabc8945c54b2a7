// Applies the job decision of each pass (session file, dashboard, submission) and holds the UI
// handlers its transitions post.
#pragma once

#include <string>

#include "core/app_context.h"
#include "tracking/job_decision.h"
#include "tracking/tracking_hooks.h"
#include "tracking/tracking_view.h"

namespace calvora::tracker::tracking {

enum class EvalOutcome {
    Continue,         // the pass goes on to its live refresh
    SkipLiveRefresh,  // the route was just cancelled for a teleport: no refresh for this sample
};

// Whole number with a comma between groups of three digits (cut towards zero).
std::string group_thousands(double value);

class JobEngine {
public:
    JobEngine(AppContext& ctx, const TrackingHooks& hooks, TrackingView& view);

    // Listener thread, inside a sampling pass; reads state.is_paused as the pass stored it.
    EvalOutcome evaluate(const JobSample& s);

    // UI thread.
    void on_job_started();
    void on_job_cancelled();
    void on_teleport_detected(const std::string& reason);
    void set_speed_disqualified_alert(bool is_disqualified);
    void set_teleport_disqualified_alert(bool is_disqualified, const std::string& reason = "");

    // Any thread: the backend's verdict on a submitted job (see settle_submitted_job).
    bool settle_submitted_job(const std::string& job_sig, bool close_job);

private:
    void post_log(const std::string& text);
    void tell_restored_verdict(JobTransition t, const shared::ordered_json& record);
    void clear_alerts();

    AppContext& m_ctx;
    const TrackingHooks& m_hooks;
    TrackingView& m_view;
};

}  // namespace calvora::tracker::tracking
