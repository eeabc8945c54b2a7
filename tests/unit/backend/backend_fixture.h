// Backend exchanges under test: real state, a real local server, a fake clock, a manual UI
// dispatcher, joinable threads, and recording dialogs, view and hooks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend_services.h"
#include "tracking/job_decision.h"
#include "local_server.h"
#include "recording_clock.h"
#include "test_env.h"

namespace calvora::test {

using tracker::backend::Json;

// Runs the backend services against a server inside the test process and keeps what they show, log
// and call for the test to read. A service call may start workers; these talk to the server and
// post their results to the manual dispatcher, where they wait until settle() joins the workers
// and runs the posts. Tests therefore act, call settle(), and only then check the view, the
// dialogs, the hooks and the log. Records can be written from several threads, so they sit behind
// mutexes or in atomics and are handed out as copies.
struct Dialog {
    std::string kind, title, message;
};

class RecordingPrompt final : public tracker::Prompt {
public:
    // The reply given to every question. It is read without the lock, so set it before starting
    // the work that asks.
    bool answer = true;
    bool ask_yes_no(const std::string& t, const std::string& m) override {
        add("ask", t, m);
        return answer;
    }
    void show_info(const std::string& t, const std::string& m) override { add("info", t, m); }
    void show_warning(const std::string& t, const std::string& m) override { add("warning", t, m); }
    void show_error(const std::string& t, const std::string& m) override { add("error", t, m); }
    // An empty result stands for a driver who closes the folder dialog without choosing.
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
    // Returns a copy, so a test can walk through it while a worker adds another dialog.
    std::vector<Dialog> dialogs() const {
        std::lock_guard lock(m_mutex);
        return m_dialogs;
    }

private:
    void add(const char* kind, const std::string& t, const std::string& m) {
        std::lock_guard lock(m_mutex);
        m_dialogs.push_back({kind, t, m});
    }
    mutable std::mutex m_mutex;
    std::vector<Dialog> m_dialogs;
};

// Records each call as "name|arg|arg..." and keeps the last licence display.
class RecordingView final : public tracker::backend::BackendView {
public:
    using ButtonLook = tracker::backend::ButtonLook;
    void set_login_message(const std::string& t, const std::string& c) override { add("login_message|" + t + "|" + c); }
    void set_login_button(const ButtonLook& b) override { add("login_button|" + look(b)); }
    void clear_login_fields() override { add("clear_login_fields"); }
    void set_logout_button(const ButtonLook& b) override { add("logout_button|" + look(b)); }
    void show_app_screen() override { add("app_screen"); }
    void show_login_screen() override { add("login_screen"); }
    void set_active_driver(const std::string& t) override { add("active_driver|" + t); }
    void set_connection(const std::string& t, const std::string& c, const std::optional<std::string>& b) override {
        // A missing third value is written as "-", which keeps it apart from one that is present
        // but empty.
        add("connection|" + t + "|" + c + "|" + b.value_or("-"));
    }
    void show_licence(const tracker::backend::LicenceDisplay& d) override {
        // The text and the full display are stored under one lock, so licence() cannot lag behind
        // the last "licence|" call. The text holds three fields only; check the others through
        // licence().
        std::lock_guard lock(m_mutex);
        m_calls.push_back("licence|" + d.points_text + "|" + d.licence_code + "|" + d.status_text);
        m_licence = d;
    }
    void set_driver_status(const std::string& t, const std::string& c) override { add("driver_status|" + t + "|" + c); }
    void set_sidebar(const std::string& u, const std::string& r, const std::string& a) override {
        add("sidebar|" + u + "|" + r + "|" + a);
    }
    void bring_to_front() override { add("bring_to_front"); }
    // std::to_string writes six decimals, so full progress is recorded as
    // "route_progress|1.000000".
    void set_route_progress(double v) override { add("route_progress|" + std::to_string(v)); }
    void set_waiting_jobs(const std::string& text) override { add("waiting_jobs|" + text); }
    void show_job_closed(const tracker::backend::JobClosedLook& l) override {
        add("job_closed|" + l.route_text + "|" + l.route_colour + "|" + l.cargo_text + "|" + l.badge_text + "|" +
            l.badge_background + "|" + l.badge_colour + "|" + l.max_speed_text);
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // The whole recorded text must match, arguments included. Use count_prefix() when only the
    // call's name matters.
    bool saw(const std::string& call) const {
        for (const auto& c : calls())
            if (c == call) return true;
        return false;
    }
    int count_prefix(const std::string& prefix) const {
        int n = 0;
        // rfind with position 0 can only match at the start, so this is a "starts with" test, and
        // its true or false is added as 1 or 0.
        for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    std::optional<tracker::backend::LicenceDisplay> licence() const {
        std::lock_guard lock(m_mutex);
        return m_licence;
    }

private:
    // Unset parts become "-". An enabled button with the text "X" and no colours gives "X|on|-|-".
    static std::string look(const ButtonLook& b) {
        return b.text.value_or("-") + "|" + (b.enabled ? "on" : "off") + "|" + b.background.value_or("-") + "|" +
               b.foreground.value_or("-");
    }
    void add(std::string c) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(c));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::optional<tracker::backend::LicenceDisplay> m_licence;
};

// The counters are atomic because hooks may run on workers. The fields after the mutex are plain
// and must be read and written with it held.
struct HookCalls {
    std::atomic<int> sync_hud{0}, save_config{0}, save_session{0}, save_session_forced{0}, save_session_not_tracking{0}, clear_session{0},
        close_phone{0}, start_tracking{0}, fetch_drivers{0};
    std::atomic<bool> tracking_running{true};
    std::mutex mutex;
    std::vector<bool> alerts;
    // The starting text tells "never saved" apart from "saved with an empty password".
    std::string password_at_save = "<never>";
    tracker::backend::GameStatus game;
    double progress = 0.0;
    // An empty function means no telemetry: the hook then returns nothing.
    std::function<std::optional<platform::TelemetrySnapshot>()> reader;
};

// Member order matters here. ctx is built from the members above it, so they must be declared
// first, and services comes last so that it is destroyed before anything it was given.
class BackendFixture : public ::testing::Test {
protected:
    shared::TrackerState state;
    RecordingClock clock{1};
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    RecordingPrompt prompt;
    tracker::AppContext ctx{state, clock, ui, threads, prompt, fresh_folders()};
    RecordingView view;
    HookCalls hooks;
    LocalServer server;
    // Picks the lower bound instead of a value somewhere in the range, which makes the client's
    // waits the same on every run.
    tracker::backend::PooledHttpClient http{clock, [](double lo, double) { return lo; }};
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    std::unique_ptr<tracker::backend::BackendServices> services;

    static shared::Folders fresh_folders() {
        const auto dir = make_temp_dir("backend");
        // One directory serves as all three folders, so a file written to any of them is found
        // under ctx.folders.program.
        return shared::Folders{dir, dir, dir};
    }

    // The hooks hold a pointer to the fixture and must not outlive it. A test that restarts the
    // services calls this again, and the counts carry on in the same HookCalls.
    tracker::backend::BackendHooks make_hooks() {
        tracker::backend::BackendHooks h;
        h.sync_hud_overlay = [this] { ++hooks.sync_hud; };
        h.save_config = [this] {
            ++hooks.save_config;
            std::lock_guard lock(hooks.mutex);
            // Copies the password as it stands at the moment of the save, which shows whether it
            // was cleared before or after.
            hooks.password_at_save = state.password.get();
        };
        // save_session counts saves that keep the current tracking flag (no flag given).
        h.save_session_state = [this](std::optional<bool> forced) {
            // No value counts as save_session, true as save_session_forced and false as
            // save_session_not_tracking.
            ++(!forced ? hooks.save_session : *forced ? hooks.save_session_forced : hooks.save_session_not_tracking);
        };
        h.clear_session_state = [this] { ++hooks.clear_session; };
        h.close_phone_process = [this] { ++hooks.close_phone; };
        h.start_auto_tracking = [this] { ++hooks.start_tracking; };
        h.is_tracking_running = [this] { return hooks.tracking_running.load(); };
        h.fetch_online_drivers_list = [this] { ++hooks.fetch_drivers; };
        h.detect_game_and_mode = [this] {
            std::lock_guard lock(hooks.mutex);
            return hooks.game;
        };
        h.settle_submitted_job = [this](const std::string& sig, bool close_job) {
            std::lock_guard lock(state.job_lock);
            // Runs the real settling rule on the real job under its lock, so tests can check the
            // job's fields afterwards and not just that a hook was called.
            return tracker::tracking::settle_submitted_job(state.job, sig, close_job);
        };
        h.set_speed_disqualified_alert = [this](bool on) {
            std::lock_guard lock(hooks.mutex);
            hooks.alerts.push_back(on);
        };
        h.route_progress = [this] {
            std::lock_guard lock(hooks.mutex);
            return hooks.progress;
        };
        h.read_telemetry = [this]() -> std::optional<platform::TelemetrySnapshot> {
            std::lock_guard lock(hooks.mutex);
            // The reader runs with hooks.mutex held. It must not take that mutex itself, or it
            // would deadlock.
            return hooks.reader ? hooks.reader() : std::nullopt;
        };
        return h;
    }

    void SetUp() override {
        state.server_url = server.url();
        // The log is connected before the services are created, so lines written while they start
        // up are kept too.
        ctx.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(line);
        };
        services = std::make_unique<tracker::backend::BackendServices>(ctx, view, make_hooks(), http);
    }

    void TearDown() override {
        // The loops are told to stop before the join. A worker still looping on one of these flags
        // would keep settle() waiting.
        stop_loops();
        settle();
    }

    void stop_loops() {
        state.heartbeat_active = false;
        state.live_stream_active = false;
        state.is_tracking = false;
    }

    // Joins every worker and runs what they posted, until nothing is left.
    void settle() {
        // Joining comes first because workers do the posting, and a posted call may start new
        // workers, hence the rounds. A round that runs no posts ends it; the limit of 20 stops an
        // endless chain.
        for (int i = 0; i < 20; ++i) {
            threads.join_all();
            if (ui.run_posted() == 0) break;
        }
    }

    // Writes the signed-in state directly, with no request and no change to sign_in_serial.
    void sign_in_state(const std::string& user = "ion", const std::string& token = "tok") {
        state.username = user;
        state.password = std::string("pw");
        state.api_token = token;
        state.is_logged_in = true;
    }

    std::vector<std::string> logs() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }
    bool logged(const std::string& line) {
        for (const auto& l : logs())
            if (l == line) return true;
        return false;
    }
    std::vector<Dialog> dialogs() const { return prompt.dialogs(); }
};

}  // namespace calvora::test
