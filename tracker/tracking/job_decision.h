// What one telemetry sample means for the tracked job, as a pure decision: the job fields
// change here, and the transition tells the engine which effects (session file, dashboard,
// submission) to apply afterwards.
#pragma once

#include <functional>
#include <string>

#include "calvora/shared/tracker_state.h"
#include "tracking/telemetry_sample.h"

namespace calvora::tracker::tracking {

// The sample values the job evaluation reads, from one sampling pass.
struct JobSample {
    PositionValues position;
    DriveValues drive;
    RouteNames names;
    RouteDistances distances;
    JobSignals job;
};

struct JobMoment {
    double now = 0.0;          // monotonic seconds
    double wall_now = 0.0;     // seconds since the Unix epoch (signatures)
    bool paused = false;
    double console_opened_time = 0.0;
    // A delivered job of this signature is already waiting to be sent (never deliver it again).
    std::function<bool(const std::string& job_sig)> already_waiting;
};

enum class JobTransition {
    None,         // nothing changed that anybody sees
    Start,        // a new job (no job was active)
    RouteChange,  // a different route replaced the active job, which is dropped
    Continue,     // the active job goes on
    Deliver,      // delivered: hand `job_sig` to submission
    Forget,       // delivered while closed, and already waiting to be sent: end it quietly
    Cancel,       // cancelled in the game: ends like an abandonment
    Abandon,      // gone from the game for the abandonment count, or vanished with a loaded save
    Drop,         // a restored job the block cannot prove delivered: ends like an abandonment
    Resume,       // a restored job the game still carries goes on
    Teleport,     // the jump test matched: `reason`
    TeleportHold  // the route just cancelled for a teleport: no live refresh for this sample
};

struct JobDecision {
    JobTransition transition = JobTransition::None;
    std::string job_sig;  // Deliver, Forget
    std::string reason;   // Teleport
    // The end of a job restored at start, judged on what the game did while the tracker was
    // closed: the driver is told how it ended.
    bool restored = false;
};

inline constexpr double ROUTE_BLOCK_SECONDS = 2.5;
inline constexpr int ABANDON_PASSES = 60;
// Passes the delivered figures are awaited after the delivery flag (the plugin writes them just
// after the flag; the game ends the job a moment later).
inline constexpr int DELIVERY_WAIT_PASSES = 10;

std::string market_label(const std::string& job_market_raw, bool on_job);
std::string display_place(const std::string& city, const std::string& company, const std::string& fallback);
std::string route_key(const RouteNames& names);
// The coordinate-jump test of a continuing job: the teleport reason, or empty.
std::string jump_test_reason(const shared::JobFields& f, const JobSample& s, double now, bool paused,
                             double console_opened_time);

// Judges one sample against the job fields and changes them; the caller holds the job lock.
JobDecision decide_job(shared::JobFields& f, const JobSample& s, const JobMoment& m);

// The job fields' other changes, each with the job lock held by the caller.

// A speed over the limit disqualifies the job, and its record says so with that speed. True the
// first time only: the flag, the alert and the session save happen once.
bool note_over_speed(shared::JobFields& f, double speed_kmh);
// The driven maximum, with or without a job (one decimal): true when it rose.
bool note_max_speed(shared::JobFields& f, double speed_kmh);
// What is left of the route as this pass's block says it.
void note_remaining_route(shared::JobFields& f, const RouteDistances& d);
// A fresh speed record and jump-test start, when the dashboard takes up a new job.
void restart_job_marks(shared::JobFields& f);
// Cancelled or abandoned in the game, as its handler leaves the fields. False, and nothing
// changed, when the listener has started the next job meanwhile (the handler runs later).
bool clear_cancelled_job(shared::JobFields& f);
// Cancelled for a teleport at `now` (monotonic): the route is held a moment. False, and nothing
// changed, when no job is active.
bool cancel_for_teleport(shared::JobFields& f, double now);
// The backend's verdict on a submitted job clears its speed record and, with `close_job`, the
// job. False, and nothing changed, once another job has started since.
bool settle_submitted_job(shared::JobFields& f, const std::string& job_sig, bool close_job);

}  // namespace calvora::tracker::tracking
