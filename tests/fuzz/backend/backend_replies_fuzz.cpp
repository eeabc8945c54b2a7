// Any reply body with any status from the company backend, for each exchange that reads one:
// sign-in, status heartbeat, live stream, job submission (fresh and from the outbox), speed
// infraction, online drivers list and update check. A real local server answers the real
// HTTP client; the exchange then runs to its end (workers joined, UI posts run). Nothing may
// crash, every text shown must be valid UTF-8, and numbers shown must be finite.
//
// Input: [exchange] [status] [state flags] body... The flags set the state the exchange starts
// from, among them the numbers a broken telemetry block leaves (float maxima) in the live
// sample and the job record.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "backend/backend_services.h"
#include "backend/online_drivers.h"
#include "backend/update_check.h"
#include "calvora/shared/shared_files.h"
#include "fuzz_context.h"
#include "reply_server.h"

using namespace calvora::tracker::backend;
using calvora::fuzz::expect;
using calvora::fuzz::shown_text;

namespace {

constexpr int STATUSES[16] = {200, 200, 200, 200, 201, 204, 400, 401, 403, 404, 429, 500, 502, 503, 504, 302};

class CheckingView final : public BackendView {
public:
    void set_login_message(const std::string& t, const std::string& c) override { shown(t, c); }
    void set_login_button(const ButtonLook& b) override { look(b); }
    void clear_login_fields() override {}
    void set_logout_button(const ButtonLook& b) override { look(b); }
    void show_app_screen() override {}
    void show_login_screen() override {}
    void set_active_driver(const std::string& t) override { shown_text(t); }
    void set_connection(const std::string& t, const std::string& c, const std::optional<std::string>&) override {
        shown(t, c);
    }
    void show_licence(const LicenceDisplay& d) override {
        for (const auto* t : {&d.conn_text, &d.mode_text, &d.points_text, &d.points_plain_text, &d.licence_code,
                              &d.link.text, &d.status_text, &d.sidebar_user, &d.sidebar_rank, &d.avatar})
            shown_text(*t);
    }
    void set_driver_status(const std::string& t, const std::string& c) override { shown(t, c); }
    void set_sidebar(const std::string& u, const std::string& r, const std::string& a) override {
        shown(u, r);
        shown_text(a);
    }
    void bring_to_front() override {}
    void set_route_progress(double v) override { expect(std::isfinite(v), "route progress not finite"); }
    void show_job_closed(const JobClosedLook& l) override {
        shown(l.route_text, l.cargo_text);
        shown(l.badge_text, l.max_speed_text);
    }

private:
    static void shown(const std::string& a, const std::string& b) {
        shown_text(a);
        shown_text(b);
    }
    static void look(const ButtonLook& b) {
        if (b.text) shown_text(*b.text);
    }
};

class CheckingDriversView final : public OnlineDriversView {
public:
    void render_online_drivers(const OnlineDriversRender& r) override {
        for (const auto* t : {&r.badge_text, &r.nav_text, &r.subtitle_text, &r.empty_message}) shown_text(*t);
        for (const auto& c : r.cards)
            for (const auto* t : {&c.title, &c.state_text, &c.details}) shown_text(*t);
    }
};

calvora::platform::FakeClock g_http_clock;

Json job_record() {
    Json job = Json::object();
    job["origin"] = "Berlin";
    job["destination"] = "Praha";
    job["origin_company"] = "Posped";
    job["destination_company"] = "Tradeaux";
    job["cargo"] = "Lemn";
    job["distance"] = 352.0;
    job["earnings"] = 12400;
    job["truck"] = "Scania R 500";
    job["max_speed"] = 82.5;
    return job;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PooledHttpClient http(g_http_clock, [](double lo, double) { return lo; });
    auto& srv = calvora::fuzz::ReplyServer::instance();
    if (size < 3) return 0;
    const int exchange = data[0] % 8;
    const std::uint8_t flags = data[2];
    srv.set_reply(STATUSES[data[1] % 16], std::string(reinterpret_cast<const char*>(data + 3), size - 3));

    calvora::fuzz::FuzzContext f;
    const auto outbox_file = f.ctx.folders.program / calvora::shared::OUTBOX_FILE_NAME;
    std::error_code ec;
    std::filesystem::remove(outbox_file, ec);
    auto& s = f.state;
    s.server_url = srv.url();
    s.username = std::string("ion");
    s.password = std::string("pw");
    s.api_token = std::string("tok");
    s.is_logged_in = true;
    s.license_number = std::string("CV-1234");
    if (flags & 1) s.license_points = 3;
    s.telemetry_connected = (flags & 2) != 0;
    s.is_maintenance_paused = (flags & 4) != 0;
    const bool broken_block = (flags & 64) != 0;
    if (broken_block) {
        s.current_speed = 1.2e39;
        s.engine_rpm = -3.4e38;
        s.current_fuel = 3.4e38;
    }
    const auto record = [broken_block] {
        Json job = job_record();
        if (broken_block) job["distance"] = 3.4e38;
        return job;
    };
    if (flags & 8) {
        std::lock_guard lock(s.job_lock);
        s.job.has_active_job = true;
        s.job.job_data = record();
        s.job.current_job_sig = "sig-1";
    }
    // The loops count as running already: an exchange that would start them leaves them be,
    // so every input runs only its own exchange.
    s.heartbeat_active = true;
    s.live_stream_active = true;

    CheckingView view;
    BackendHooks hooks;
    hooks.detect_game_and_mode = [] { return GameStatus{true, "TruckersMP", "Simulation 1"}; };
    hooks.route_progress = [] { return 0.5; };
    {
        BackendServices services(f.ctx, view, hooks, http);
        switch (exchange) {
            case 0:
                services.do_login(false, LoginFields{"ion", "pw", (flags & 16) != 0});
                break;
            case 1:
                services.heartbeat_pass();
                break;
            case 2:
                s.is_tracking = true;
                s.telemetry_connected = true;
                services.live_stream_pass();
                break;
            case 3: {
                std::lock_guard lock(s.job_lock);
                s.job.has_active_job = (flags & 8) != 0;
                s.job.job_data = record();
                s.job.is_disqualified_for_speed = (flags & 32) != 0;
            }
                services.submit_completed_job("sig-1");
                break;
            case 4:
                services.report_speed_infraction(123.4);
                break;
            case 5: {
                // A job kept from an earlier failed submission, due now: the heartbeat resends it.
                calvora::tracker::backend::OutboxEntry kept;
                kept.username = "ion";
                kept.job_sig = "sig-0";
                kept.job = record();
                kept.api_url = s.server_url.get();
                services.outbox().add(kept);
                services.outbox().postpone("sig-0", f.clock.now() - 100.0);  // its send got no verdict
                s.is_maintenance_paused = false;
                services.heartbeat_pass();
                break;
            }
            case 6: {
                CheckingDriversView drivers_view;
                OnlineDriversFetcher drivers(f.ctx, drivers_view, http);
                drivers.fetch_online_drivers_list();
                f.threads.join_all();
                f.ui.run_posted();
                break;
            }
            case 7: {
                calvora::tracker::backend::SelfUpdateConfig config;
                config.executable = f.ctx.folders.program / "calvora_tracker";
                config.fetch = [](const std::string&, std::size_t) { return Download{std::nullopt, "offline"}; };
                SelfUpdater updater(f.ctx, config, {});
                UpdateChecker checker(f.ctx, updater, http, "7.5.1");
                checker.check_for_updates((flags & 16) != 0);
                f.threads.join_all();
                f.ui.run_posted();
                break;
            }
        }
        for (int i = 0; i < 10; ++i) {
            f.threads.join_all();
            if (f.ui.run_posted() == 0) break;
        }
        s.is_tracking = false;
        s.is_logged_in = false;
        f.threads.join_all();
        f.ui.run_posted();
    }
    std::filesystem::remove(outbox_file, ec);
    return 0;
}
