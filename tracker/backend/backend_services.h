// The tracker's exchanges with the company backend: sign-in and sign-out with the licence
// display, the status heartbeat with maintenance and sanctions, the live stream, job
// submission (with the outbox for jobs that got no verdict) and speed-infraction reports,
// and the game-exit and closing notices.
//
// Threads: the operations marked "UI" run on the UI thread; workers and loops run on
// ctx.threads and reach the window only by posting to ctx.ui. Loops sleep through ctx.clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backend/backend_view.h"
#include "backend/job_outbox.h"
#include "backend/job_verdict.h"
#include "backend/licence_display.h"
#include "backend/loop_slot.h"
#include "backend/pooled_http_client.h"
#include "calvora/platform/telemetry_reader.h"
#include "core/app_context.h"

namespace calvora::tracker::backend {

// Calls into other subsystems, wired by the application object. Empty hooks do nothing.
struct BackendHooks {
    std::function<void()> sync_hud_overlay;                 // UI thread
    std::function<void()> save_config;                      // any thread
    std::function<void(std::optional<bool> force_tracking)> save_session_state;  // any thread; nullopt: the current is_tracking
    std::function<void()> clear_session_state;              // any thread
    std::function<void()> close_phone_process;              // UI thread
    std::function<void()> start_auto_tracking;              // UI and heartbeat threads
    // True while the telemetry listener runs (is_tracking and its thread alive).
    std::function<bool()> is_tracking_running;              // heartbeat thread
    std::function<void()> fetch_online_drivers_list;        // heartbeat thread
    std::function<GameStatus()> detect_game_and_mode;       // any thread (cached)
    std::function<void(bool on)> set_speed_disqualified_alert;  // UI thread
    // The server's verdict on a submitted job, handed to the job engine, which owns the job
    // fields: it clears the job's speed record and, with `close_job`, the job itself. False when
    // another job has started since (its fields stay).
    std::function<bool(const std::string& job_sig, bool close_job)> settle_submitted_job;  // any thread
    // The route progress bar's value (0.0 to 1.0) as the dashboard keeps it.
    std::function<double()> route_progress;                 // live stream thread
    // One telemetry snapshot, nullopt when the reader is unavailable or the read fails.
    std::function<std::optional<platform::TelemetrySnapshot>()> read_telemetry;  // live stream thread
    // The driver's logbook (only queue the write): the verdict that ended a delivered job, and a
    // speed infraction the backend confirmed with the points it took.
    RecordJobVerdict record_job_verdict;                     // job-submission workers
    std::function<void(const std::string& infraction_sig, long long deducted)> record_infraction;  // infraction worker
};

// Wraps a reader for `read_telemetry`: initialises on demand, de-initialises after a failed read.
std::function<std::optional<platform::TelemetrySnapshot>()> snapshot_hook(
    std::shared_ptr<platform::TelemetryReader> reader);

// The login screen's fields as do_login reads them (trimmed there).
struct LoginFields {
    std::string user;
    std::string password;
    std::optional<bool> remember;  // nullopt: the box does not exist (counts as ticked)
};

// The sanction table's row for a reply.
struct SanctionKind {
    std::string title, status_text, colour;
};
SanctionKind sanction_kind(const Json& reply);

// Request bodies, exactly as sent (members in order).
Json heartbeat_body(const shared::TrackerState& s, bool in_game, const GameStatus& game);
Json game_exit_body(const shared::TrackerState& s);
Json closing_body(const shared::TrackerState& s);

// The live report's two choices: the gear as the telemetry's signed number ("D<n>" -> n,
// "R<n>" -> -n, "N" -> 0) and the truck's own damage (the largest wear of its parts).
long long gear_number(const std::string& gear_text);

class BackendServices {
public:
    static constexpr double SANCTION_DIALOG_GAP = 8.0;
    static constexpr double INFRACTION_REPORT_GAP = 30.0;

    BackendServices(AppContext& ctx, BackendView& view, BackendHooks hooks,
                    PooledHttpClient& http = PooledHttpClient::get_instance());
    ~BackendServices();
    BackendServices(const BackendServices&) = delete;
    BackendServices& operator=(const BackendServices&) = delete;

    // ---- Sign-in, sign-out, licence display ----
    // UI. `fields` nullopt: take the stored username and password (remember ticked).
    void do_login(bool auto_resume_tracking = false, std::optional<LoginFields> fields = std::nullopt);
    // UI (posted by the sign-in worker).
    void on_login_success(const std::string& username, bool auto_resume_tracking,
                          const std::string& license_no = "", long long points = 15,
                          double clean_km = 0.0);
    // UI. points nullopt means 15; clean_km nullopt keeps clean_recovery_km.
    void update_driver_points_ui(const std::string& username, const std::string& license_no = "",
                                 std::optional<long long> points = 15,
                                 std::optional<double> clean_km = std::nullopt);
    // UI. Asks for confirmation through ctx.prompt.
    void do_logout();

    // ---- Status heartbeat, maintenance, sanctions ----
    void start_realtime_status_guard();         // UI
    void on_maintenance_detected(const Json& reply);  // UI
    void on_maintenance_resumed();              // UI
    void on_sanction_detected(const Json& reply);     // UI
    // One heartbeat pass (what the loop runs before each pause); false when the loop must end.
    bool heartbeat_pass();

    // ---- Live stream ----
    void start_live_telemetry_stream();         // UI
    // One report if tracking with telemetry connected; what the loop runs before each wait.
    void live_stream_pass();
    Json live_body();

    // ---- Jobs and infractions ----
    // Listener thread, at the delivery, before the session file is cleared: the delivered job
    // enters the outbox (written to disk) before anything is sent. `job_sig` empty gets a
    // unique local one. Returns the signature kept, nullopt when the record cannot be sent.
    std::optional<std::string> keep_delivered_job(const std::string& job_sig);
    // UI, posted once per delivered job: shows the delivery and sends the kept job (keeping it
    // first when the delivery step has not). `job_sig` is the delivered job's signature.
    void submit_completed_job(const std::string& job_sig = "");
    // Any thread (the listener).
    void report_speed_infraction(double speed);
    // Sends the outbox's due jobs for the signed-in driver on a worker (one at a time).
    // The heartbeat calls it every pass.
    void resend_due_jobs();
    JobOutbox& outbox() { return m_outbox; }

    // ---- Notices ----
    // Closing: waits for the answer (1.5 s per attempt) and ignores it.
    void send_offline_notice();
    // Game exit: on a short-lived worker; the answer is ignored.
    void send_game_exit_notice();

    // The settings view's line about delivered jobs waiting for another backend address.
    void refresh_waiting_jobs_line();

private:
    struct JobSubmission {
        Json job;  // members "origin" .. "notes"
        bool verdict = false;
        std::string job_sig;
        std::string username;
    };

    void login_worker(std::string username, std::string password, bool remember,
                      std::string server_url, bool auto_resume_tracking);
    void post_login_refused(const std::string& message, const std::string& code, bool attended);
    void post_login_failure(const std::string& error, bool attended);

    void heartbeat_loop(std::uint64_t generation);
    void live_stream_loop(std::uint64_t generation);

    // Sends a kept job already marked as being sent; `first`: the delivery's own send.
    void send_job(const std::string& job_sig, bool first);
    bool same_sign_in(std::uint64_t serial) const { return m_ctx.state.sign_in_serial.load() == serial; }
    void log_later(const std::string& line);
    void handle_job_reply(const JobSubmission& sub, const Json& reply);
    bool reset_submitted_job(const JobSubmission& sub, bool full);
    void infraction_reporter(double speed, shared::ordered_json job, const std::string& infraction_sig);
    std::optional<std::string> bearer() const;

    AppContext& m_ctx;
    BackendView& m_view;
    BackendHooks m_hooks;
    PooledHttpClient& m_http;
    JobOutbox m_outbox;

    LoopSlot m_heartbeat;
    LoopSlot m_live;
    std::atomic<bool> m_outbox_busy{false};
    // Signatures whose verdict the driver has seen: a job is never shown twice as credited.
    std::mutex m_verdicts_mutex;
    std::set<std::string> m_verdicts_shown;
    std::atomic<long long> m_waiting_shown{0};  // the line starts hidden

public:
    // Loops running now (for tests: never more than one of each).
    int running_heartbeat_loops() const { return m_heartbeat.running(); }
    int running_live_loops() const { return m_live.running(); }
};

}  // namespace calvora::tracker::backend
