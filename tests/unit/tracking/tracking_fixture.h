// A tracking engine on fakes: fake clock, manual UI dispatcher, joining threads, a scripted
// telemetry reader, a recording view and recording hooks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/telemetry_reader.h"
#include "calvora/platform/thread_launcher.h"
#include "core/app_context.h"
#include "test_env.h"
#include "tracking/tracking_engine.h"

namespace calvora::test {

using platform::TelemetrySnapshot;
using namespace tracker::tracking;

// The engine owns the reader, while the fixture keeps a raw pointer to it so that a test can
// change the fields between passes. The counters include calls that fail.
class ScriptedReader final : public platform::TelemetryReader {
public:
    bool init() override {
        ++inits;
        return init_ok;
    }
    // The callback runs before the lost flag is tested and before the snapshot is copied out, so
    // it can change either one for this very read. A read that throws has already been counted.
    TelemetrySnapshot get_data() override {
        ++reads;
        if (on_read) on_read();
        if (lost) throw platform::TelemetryUnavailable("gone");
        return snapshot;
    }
    void deinit() override { ++deinits; }
    platform::TelemetryBlockSource block_source() const override { return source; }

    TelemetrySnapshot snapshot;
    platform::TelemetryBlockSource source;
    bool init_ok = true;
    bool lost = false;
    std::function<void()> on_read;
    int inits = 0, reads = 0, deinits = 0;
};

// Answers no, keeps the information messages (UI thread only).
class TrackingPrompt final : public tracker::Prompt {
public:
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    void show_info(const std::string& title, const std::string& text) override { infos.emplace_back(title, text); }
    void show_warning(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
    std::vector<std::pair<std::string, std::string>> infos;
};

// Keeps the latest value of every widget and the order of calls.
class RecordingView final : public TrackingView {
public:
    struct Label {
        std::string text;
        std::optional<std::string> color;
    };
    // A call without a colour keeps the colour set before. The call list gets the text only, so a
    // colour has to be checked on the label itself.
    void set_route_line(const std::string& t, const std::optional<std::string>& c) override {
        route = {t, c ? c : route.color};
        calls.push_back("route:" + t);
    }
    void set_cargo_line(const std::string& t, const std::optional<std::string>& c) override {
        cargo = {t, c ? c : cargo.color};
        calls.push_back("cargo:" + t);
    }
    void set_market_badge(const std::string& t, const std::string& bg, const std::string& fg) override {
        badge = {t, bg, fg};
        calls.push_back("badge:" + t);
    }
    void set_route_progress(double f) override { progress = f; }
    void set_max_speed_label(const std::string& t, const std::string& c) override { max_speed = {t, c}; }
    // A change without a title or text leaves the earlier strings in place, even when it hides the
    // banner, so a test has to look at banner_visible before it reads anything into the texts.
    void set_disqualified_banner(const BannerChange& b) override {
        banner_visible = b.visible;
        if (b.title) banner_title = *b.title;
        if (b.text) banner_text = *b.text;
        calls.push_back(std::string("banner:") + (b.visible ? "show" : "hide"));
    }
    void set_shift_timer(const std::string& t) override { shift_timer = t; }
    // Like the pill, link and gauge setters, this one stores its value without adding to the call
    // list, so called() cannot see it.
    void set_connection_state(const std::string& t, const std::string& c, const std::string& border) override {
        connection = {t, c, border};
    }
    void set_mode_pill(const std::string& bg, const std::string& border, const std::string& icon,
                       const std::string& text, const std::string& color) override {
        mode_pill = {bg, border, icon, text, color};
    }
    void set_link_state(bool connected) override { link_connected = connected; }
    // std::to_string writes six decimals, so a speed of 0 is kept as 0.000000. Expected values
    // have to be built with std::to_string too.
    void set_gauge(double s, const std::string& g) override { gauge = {std::to_string(s), g}; }
    void set_hud_visible(bool v) override { calls.push_back(v ? "hud:show" : "hud:hide"); }
    void set_hud_button(const std::string& t, const std::string& bg, const std::string& fg) override {
        hud_button = {t, bg, fg};
    }
    bool called(const std::string& prefix) const {
        // With start position 0, rfind can match only at the front, which makes this a prefix
        // test: "hud:" finds both hud:show and hud:hide. A match may come from any earlier step
        // unless the test has reset the view.
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    Label route, cargo;
    std::vector<std::string> badge, max_speed, connection, mode_pill, gauge, hud_button;
    std::optional<bool> link_connected;
    // Starts outside the range of a real share, so a test can tell "never set" from a progress of
    // 0.
    double progress = -1;
    bool banner_visible = false;
    std::string banner_title, banner_text, shift_timer;
    std::vector<std::string> calls;
};

// Thread-safe record of what the hooks were asked.
struct HookLog {
    // Hooks may be called from a thread other than the test's, so they change the record under
    // this lock. A test that reads the fields directly should join the threads first.
    std::mutex m;
    int saves = 0, clears = 0, submits = 0, syncs = 0, phone_pushes = 0;
    std::vector<double> infractions;
    std::vector<LiveSample> live;
    int exit_notices = 0;
    std::vector<std::string> logs;
    std::vector<bool> warning_beeps;
    std::vector<std::pair<int, int>> tones;
    // Signature handed to each submission.
    std::vector<std::string> submitted_sigs;
    // Job record as the submission found it.
    std::vector<nlohmann::ordered_json> submitted_records;
    // Where a delivered job is kept and when the session file is cleared, in order.
    std::vector<std::string> effects;
};

class TrackingFixture : public ::testing::Test {
protected:
    // The context is built from state, clock, ui, threads and prompt, which works because those
    // members are declared before ctx and so are constructed first.
    TrackingFixture()
        : ctx{state, clock, ui, threads, prompt, test_folders()} {
        ctx.log = [this](const std::string& t) {
            std::lock_guard l(rec.m);
            rec.logs.push_back(t);
        };
        ctx.play_warning_sound = [this](bool over) {
            std::lock_guard l(rec.m);
            rec.warning_beeps.push_back(over);
        };
        // Tests start as if signed in with tracking on, so passes can be driven at once. A test of
        // the start itself has to clear these flags first.
        state.is_tracking = true;
        state.is_logged_in = true;
    }
    // The order matters: clearing the flag lets a running listener loop end, joining waits for it,
    // and only then is the last posted UI work run. The engine and the view still exist at this
    // point, because members are destroyed after this body.
    ~TrackingFixture() override {
        state.is_tracking = false;
        threads.join_all();
        ui.run_posted();
    }

    // Builds the engine; call after adjusting `hooks` if needed.
    TrackingEngine& engine() {
        // The engine is built once, on the first call. Later changes to the hooks member have no
        // effect, but the lambdas below read fields such as game_running and game_mode at call
        // time, so those can change between passes.
        if (!m_engine) {
            auto r = std::make_unique<ScriptedReader>();
            // The pointer is taken before ownership moves to the engine. It stays null until
            // engine() has run, so a test must call engine() before it scripts the reader.
            reader = r.get();
            // The test's hooks are copied first and then overwritten one by one, so a test's own
            // version survives only for a hook that is not assigned below.
            TrackingHooks h = hooks;
            h.is_ets2_running = [this] { return game_running; };
            h.is_ets2_foreground = [this] {
                ++foreground_asked;
                return foreground;
            };
            h.detect_game_and_mode = [this](bool) { return game_mode; };
            h.keys_down = [this](std::span<const int> vks, std::span<bool> down) {
                for (std::size_t i = 0; i < vks.size(); ++i) down[i] = keys_down.count(vks[i]) > 0;
            };
            h.save_session_state = [this] {
                std::lock_guard l(rec.m);
                ++rec.saves;
            };
            h.clear_session_state = [this] {
                {
                    // The job lock is released at the end of this inner block, before the record's
                    // lock is taken. The two are never held together here, so they cannot deadlock
                    // against each other.
                    std::lock_guard l(state.job_lock);
                    state.job.is_disqualified_for_speed = false;
                    state.job.max_speed_reached = 0.0;
                }
                std::lock_guard l(rec.m);
                ++rec.clears;
                rec.effects.push_back("clear");
            };
            h.keep_delivered_job = [this](const std::string& sig) {
                std::lock_guard l(rec.m);
                rec.effects.push_back("keep:" + sig);
            };
            h.submit_completed_job = [this](const std::string& sig) {
                // The job is copied before the record's lock is taken, for the same lock order
                // reason, and it shows the record as it stood when the submission was asked for.
                auto job = state.job_snapshot();
                std::lock_guard l(rec.m);
                ++rec.submits;
                rec.submitted_sigs.push_back(sig);
                rec.submitted_records.push_back(job.job_data);
            };
            h.report_speed_infraction = [this](double s) {
                std::lock_guard l(rec.m);
                rec.infractions.push_back(s);
            };
            h.send_game_exit_notice = [this] {
                std::lock_guard l(rec.m);
                ++rec.exit_notices;
            };
            h.sync_hud_overlay = [this] {
                std::lock_guard l(rec.m);
                ++rec.syncs;
            };
            h.push_phone_telemetry = [this](double, const std::string&) {
                std::lock_guard l(rec.m);
                ++rec.phone_pushes;
            };
            h.update_live_ui = [this](const LiveSample& s) {
                std::lock_guard l(rec.m);
                rec.live.push_back(s);
            };
            h.live_ui_unseen = [this] { return live_unseen; };
            h.beep = [this](int f, int ms) {
                std::lock_guard l(rec.m);
                rec.tones.emplace_back(f, ms);
            };
            m_engine = std::make_unique<TrackingEngine>(ctx, h, view, std::move(r));
            // Passes are called straight from the test thread and not from a started listener
            // thread, so the run has to be begun here.
            m_engine->listener().begin_run();
        }
        return *m_engine;
    }

    // One listener pass, then the UI thread runs what it posted, then the pass's pause.
    std::optional<double> pass() {
        // The posted UI work runs before the clock moves, so it sees the time of the pass that
        // posted it. A pass that returns no pause leaves the clock where it is.
        auto pause = engine().listener().run_pass();
        ui.run_posted();
        if (pause) clock.advance(*pause);
        return pause;
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) pass();
    }
    void passes_for(double seconds) {
        // The small slack absorbs rounding in the summed pauses. Ten pauses of 0.1 add up to
        // 0.9999999999999999 as doubles, and without the slack a wait of 1 second would run an
        // eleventh pass. The loop relies on passes that return a pause, since that is how it moves
        // the clock.
        const double end = clock.monotonic() + seconds - 1e-9;
        while (clock.monotonic() < end) pass();
    }

    shared::JobFields job() const { return state.job_snapshot(); }
    // Counts lines that begin with the given text, so a longer line with the same start counts as
    // well.
    int count_logs(const std::string& prefix) {
        std::lock_guard l(rec.m);
        return static_cast<int>(std::count_if(rec.logs.begin(), rec.logs.end(),
                                              [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }

    shared::TrackerState state;
    platform::FakeClock clock;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    TrackingPrompt prompt;
    tracker::AppContext ctx;
    TrackingHooks hooks;
    RecordingView view;
    HookLog rec;
    ScriptedReader* reader = nullptr;
    bool game_running = true;
    bool foreground = true;
    int foreground_asked = 0;  // which window is in front costs round trips to the display
    bool live_unseen = false;
    std::set<int> keys_down;
    GameModeInfo game_mode{"Singleplayer", ""};

private:
    // Declared last and therefore destroyed first, while the state, clock, view and record that it
    // and its hooks refer to are still alive.
    std::unique_ptr<TrackingEngine> m_engine;
};

// Snapshots of a truck on a job, for the scenarios.
struct Route {
    std::string city_src = "Berlin", comp_src = "Posped", city_dst = "Praha", comp_dst = "Tradeaux", cargo = "Lemn";
};

inline TelemetrySnapshot parked(double x = 1000.0, double z = 2000.0) {
    TelemetrySnapshot s;
    s.paused = false;
    s.coordinateX = x;
    s.coordinateY = 50.0;
    s.coordinateZ = z;
    s.rotationX = 0.25;
    s.speed = 0.0;
    s.fuel = 500.0;
    s.fuelCapacity = 800.0;
    s.gear = 0;
    s.time_abs = 600;
    s.truckBrand = "Volvo";
    s.truckName = "FH16";
    // The trailer list needs its entries before hauling() can write to the first one.
    s.trailer.resize(10);
    return s;
}

// Builds on parked(), so the truck is loaded and on a job but still stands at speed 0. The income,
// distances and damage are all non-zero, which makes the reset done by wiped() visible.
inline TelemetrySnapshot hauling(const Route& r = {}, double x = 1000.0, double z = 2000.0) {
    TelemetrySnapshot s = parked(x, z);
    s.citySrc = r.city_src;
    s.compSrc = r.comp_src;
    s.cityDst = r.city_dst;
    s.compDst = r.comp_dst;
    s.cargo = r.cargo;
    s.onJob = true;
    s.isCargoLoaded = true;
    s.trailer[0].attached = true;
    s.jobIncome = 12400.0;
    s.plannedDistanceKm = 352.0;
    s.routeDistance = 351000.0;
    s.jobMarket = "cargo_market";
    s.cargoDamage = 0.02;
    return s;
}

// The same snapshot after the game wiped the job (delivery or cancellation), trailer still on.
inline TelemetrySnapshot wiped(TelemetrySnapshot s) {
    // Only the job's own fields are blanked. Position, fuel and the attached trailer stay as they
    // were, so nothing but the job seems to change between two reads.
    for (auto* t : {&s.citySrc, &s.compSrc, &s.cityDst, &s.compDst, &s.cargo, &s.jobMarket}) *t = "";
    s.onJob = false;
    s.isCargoLoaded = false;
    s.jobIncome = 0.0;
    s.plannedDistanceKm = 0.0;
    s.routeDistance = 0.0;
    s.cargoDamage = 0.0;
    return s;
}

}  // namespace calvora::test
