// The tracker's backend logic (no window) against the real stand-in backend with its SQLite
// file: sign-in, heartbeat, a delivered job credited once, an infraction, maintenance on and
// off, the outbox across an outage and a tracker restart, and a sanction.
#include "backend_fixture.h"

#include "calvora/standin/standin_server.h"
#include "calvora/standin/standin_store.h"

namespace calvora::test {
namespace {

namespace standin = tools::standin;
using tracker::backend::BackendServices;
using tracker::backend::LoginFields;

double clock_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class StandinE2E : public BackendFixture {
protected:
    std::filesystem::path db;
    std::unique_ptr<standin::StandinServer> backend;
    std::unique_ptr<standin::Store> admin;

    void SetUp() override {
        BackendFixture::SetUp();
        db = make_temp_dir("standin") / "standin.sqlite";
        standin::ServerConfig cfg;
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.database = db;
        backend = std::make_unique<standin::StandinServer>(cfg);
        backend->start();
        admin = std::make_unique<standin::Store>(db);
        standin::NewDriver ion;
        ion.username = "ion";
        ion.password = "parola-ion";
        ion.points = 12;
        ion.cost = standin::HashCost::minimal;
        admin->add_driver(ion);
        state.server_url = backend->base_url();
    }

    void TearDown() override {
        BackendFixture::TearDown();
        backend->stop();
        backend->wait();
    }

    // The sign-in of the login screen; the loops it starts are stopped so the test drives
    // heartbeat passes itself.
    void sign_in() {
        services->do_login(false, LoginFields{"ion", "parola-ion", true});
        threads.join_all();
        ui.run_posted();
        stop_loops();
        settle();
        state.is_tracking = true;
    }

    void delivered(const std::string& origin, double distance, bool flagged = false) {
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = false;
        state.job.job_data = Json{{"origin", origin}, {"destination", "Iași"}, {"cargo", "Lemn"},
                                  {"distance", distance}, {"max_speed", 80.0}, {"disqualified", flagged}};
        state.job.is_disqualified_for_speed = flagged;
    }
};

TEST_F(StandinE2E, DriverDayAgainstTheStandIn) {
    // Sign-in with the licence the backend keeps.
    sign_in();
    ASSERT_TRUE(state.is_logged_in.load());
    EXPECT_FALSE(state.api_token.get().empty());
    EXPECT_EQ(state.license_points.load(), 12);
    EXPECT_EQ(state.license_number.get(), admin->find_driver("ion")->license_number);
    EXPECT_TRUE(logged("✓ Autentificare reușită pentru @ion! Permis: " + state.license_number.get() + " (12 Puncte)."));

    // Heartbeat: the backend sees the driver online.
    EXPECT_TRUE(services->heartbeat_pass());
    const auto online = admin->online_drivers(clock_now());
    ASSERT_EQ(online.size(), 1u);
    EXPECT_EQ(online[0].username, "ion");

    // A delivered job: 2100 clean km on 12 points regain 3; the same job sent again (as a
    // resend after a lost reply would) is not credited a second time.
    delivered("Cluj", 2100.0);
    services->submit_completed_job("Cluj|Iași|Lemn@1");
    settle();
    EXPECT_EQ(admin->job_count("ion"), 1);
    EXPECT_EQ(state.license_points.load(), 15);
    ASSERT_FALSE(dialogs().empty());
    EXPECT_EQ(dialogs().back().title, "Cursă Finalizată cu Succes!");
    EXPECT_NE(dialogs().back().message.find("🎉 RECOMPENSĂ DEBLOCATĂ: +3 PUNCTE PE PERMIS!"), std::string::npos);
    delivered("Cluj", 2100.0);
    services->submit_completed_job("Cluj|Iași|Lemn@1");
    settle();
    EXPECT_EQ(admin->job_count("ion"), 1);
    EXPECT_EQ(admin->find_driver("ion")->licence.points, 15);

    // An infraction: the backend deducts its 3 points and the log says so.
    services->report_speed_infraction(101.04);
    settle();
    EXPECT_EQ(admin->infraction_count("ion"), 1);
    EXPECT_EQ(state.license_points.load(), 12);
    EXPECT_TRUE(logged("📉 SANCȚIUNE SERVER CONFIRMATĂ: -3 puncte pentru viteză (101.0 km/h)! Puncte rămase: 12/15."));

    // Maintenance on, then off.
    admin->set_setting(standin::SETTING_MAINTENANCE, "on");
    EXPECT_TRUE(services->heartbeat_pass());
    EXPECT_TRUE(state.is_maintenance_paused.load());
    settle();
    EXPECT_FALSE(state.is_tracking.load());
    EXPECT_EQ(dialogs().back().title, "Aplicație Oprită pentru Update");
    admin->clear_setting(standin::SETTING_MAINTENANCE);
    EXPECT_TRUE(services->heartbeat_pass());
    EXPECT_FALSE(state.is_maintenance_paused.load());
    ui.run_posted();
    stop_loops();  // the resumed live stream
    settle();
    EXPECT_EQ(dialogs().back().title, "Dispecerat Repornit");

    // An outage while a job is delivered: the job waits in the outbox.
    standin::Fault drop;
    drop.endpoint = "tracker_job.php";
    drop.drop = true;
    admin->set_fault(drop);
    delivered("Brașov", 300.0);
    services->submit_completed_job("Brașov|Iași|Lemn@2");
    settle();
    EXPECT_EQ(services->outbox().size(), 1u);
    EXPECT_EQ(admin->job_count("ion"), 1);
    EXPECT_TRUE(logged("📤 Serverul nu a răspuns: cursa Brașov ➔ Iași a fost păstrată și va fi retrimisă automat."));

    // The tracker restarts (a new process state), the backend is back, the driver signs in:
    // the outbox is sent on a heartbeat pass and credited once.
    services.reset();
    state.is_logged_in = false;
    state.api_token = std::string();
    state.password = std::string();
    services = std::make_unique<BackendServices>(ctx, view, make_hooks(), http);
    ASSERT_EQ(services->outbox().size(), 1u);
    admin->clear_fault("");
    sign_in();
    clock.advance(31.0);
    EXPECT_TRUE(services->heartbeat_pass());
    settle();
    EXPECT_EQ(services->outbox().size(), 0u);
    EXPECT_EQ(admin->job_count("ion"), 2);
    EXPECT_NE(dialogs().back().message.find("Cursa Brașov ➔ Iași (300 km)"), std::string::npos);

    // A sanction: banned on the site; the next heartbeat signs the driver out.
    admin->set_status("ion", standin::DriverStatus::banned, "Cont închis de conducere.");
    EXPECT_FALSE(services->heartbeat_pass());
    settle();
    EXPECT_FALSE(state.is_logged_in.load());
    EXPECT_EQ(dialogs().back().kind, "error");
    EXPECT_EQ(dialogs().back().title, "🚫 CONT BANAT - ACCES INTERZIS!");
    EXPECT_EQ(dialogs().back().message, "Cont închis de conducere.\n\nTracker-ul a fost oprit și deconectat automat.");
    EXPECT_TRUE(logged("🚨 [SANCȚIUNE APLICATĂ] Cont închis de conducere."));
}

}  // namespace
}  // namespace calvora::test
