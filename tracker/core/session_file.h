// The session file "tracker_session_state.json": the active job with its speed record, the
// submitted job signatures, the odometer and the credentials, carried across a restart.
//
// Use:
//   SessionFile session(ctx);
//   session.save_session_state();        // any thread; was_tracking = state.is_tracking
//   session.save_session_state(true);    // maintenance stop, self-update: was_tracking given
//   session.clear_session_state();       // any thread: resets the speed record, deletes the file
//   SessionRestorePlan plan = session.load_session_state();   // once, during construction
//
// Saves and deletes are serialised by one lock; each save copies the job fields under
// state.job_lock and writes after releasing it.
//
// load_session_state() sets the state fields itself (job fields, shift start, odometer,
// credentials) and returns a plan for the window, to be applied on the UI thread in this order:
//   1. plan.dashboard (when present): lbl_route_path = route_text, lbl_cargo_meta = cargo_text,
//      badge_market = market_text on market_bg in market_fg, progress_route = route_progress,
//      lbl_max_speed = max_speed_text in max_speed_colour,
//      set_speed_disqualified_alert(speed_alert), log(log_line), and after dialog_delay_ms an
//      information dialog dialog_title / dialog_text.
//   2. plan.sign_in (when present): put username/password into the login screen's fields, then
//      do_login at once with auto_resume_tracking.
// Nothing in the plan needs deriving: every text and colour is final.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_context.h"
#include "core/driving_rules.h"

namespace calvora::tracker::core {

inline constexpr std::size_t MAX_SESSION_FILE_BYTES = 16u << 20;
inline constexpr double SESSION_VALID_SECONDS = 172800.0;  // 48 hours

struct RestoredDashboard {
    std::string route_text;   // lbl_route_path
    std::string cargo_text;   // lbl_cargo_meta
    std::string market_text;  // badge_market
    std::string market_bg = "#181c2e";
    std::string market_fg = "#ffaa00";
    double route_progress = 0.25;   // progress_route
    std::string max_speed_text;     // lbl_max_speed
    std::string max_speed_colour;   // "#ef4444" over the limit or disqualified, else "#ffffff"
    bool speed_alert = false;       // set_speed_disqualified_alert(speed_alert)
    std::string log_line;           // event log
    int dialog_delay_ms = 600;
    std::string dialog_title = "Cursă Reluată";
    std::string dialog_text;
};

struct RestoredSignIn {
    std::string username;
    std::string password;
    bool auto_resume_tracking = false;
};

struct SessionRestorePlan {
    bool applied = false;     // a valid file was read and its state set (fully or up to a bad value)
    bool active_job = false;  // an active job was restored
    std::optional<RestoredDashboard> dashboard;
    std::optional<RestoredSignIn> sign_in;
};

class SessionFile {
public:
    explicit SessionFile(AppContext& ctx) : m_ctx(ctx) {}

    // Writes the file whole; `force_tracking`, when given, is written as was_tracking.
    void save_session_state(std::optional<bool> force_tracking = std::nullopt);
    // Clears is_disqualified_for_speed and max_speed_reached, then deletes the file.
    void clear_session_state();
    // Reads the file once at start; never deletes it.
    SessionRestorePlan load_session_state();

private:
    AppContext& m_ctx;
    std::mutex m_file_mutex;
};

// Texts of the restored dashboard, exposed for the window's own tests.
// Whole number cut towards zero, with "," between groups of three digits when `grouped`.
std::string whole_number_text(double value, bool grouped);

}  // namespace calvora::tracker::core
