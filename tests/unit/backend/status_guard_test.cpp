// Status heartbeat against a local server: cadence, bodies, maintenance, sanctions, loops.
#include <algorithm>

#include "backend_fixture.h"

namespace calvora::test {
namespace {

using tracker::backend::sanction_kind;

// Each test starts signed in, with a status endpoint that answers an empty record. Most of them
// call heartbeat_pass directly to run one step at a time; only the tests of the loop itself start
// the thread.
class HeartbeatTest : public BackendFixture {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called by hand, and first,
        // before the members it prepares are used.
        BackendFixture::SetUp();
        sign_in_state();
        // An empty record is neither maintenance nor a sanction and changes no points, so a pass
        // goes through quietly unless a test registers another reply.
        server.reply("/tracker_status.php", 200, "{}");
    }
    Json last_body() {
        auto seen = server.seen("/tracker_status.php");
        // The fatal ASSERT macros only work in functions that return void. This one records the
        // failure and goes on, so the next line must guard against calling back() on an empty
        // list.
        EXPECT_FALSE(seen.empty());
        return seen.empty() ? Json() : Json::parse(seen.back().body);
    }
};

TEST_F(HeartbeatTest, PollingCadenceAndDriversRefresh) {
    // While telemetry is connected, the status is sent on every 6th pass and the drivers are
    // refreshed on every 24th. Otherwise the status goes out on every pass and the refresh comes
    // on every 8th. The empty poll list in the second row is not compared.
    struct Case {
        bool connected;
        std::vector<int> polls, refreshes;
    } cases[] = {
        {true, {6, 12, 18, 24}, {24}},
        {false, {}, {8, 16, 24}},
    };
    for (const auto& c : cases) {
        // Resetting the counter makes the loop's pass number equal to the value the service counts
        // to, so the lists can be read directly as pass numbers.
        state.heartbeat_counter = 0;
        state.telemetry_connected = c.connected;
        std::vector<int> polled, refreshed;
        // 24 passes are the shortest run that shows the rarest event, the refresh while connected.
        for (int pass = 1; pass <= 24; ++pass) {
            // The counts are taken before each pass and compared after it, which ties a request to
            // the pass that sent it and not merely to a total.
            const auto hits = server.hits("/tracker_status.php");
            const int fetched = hooks.fetch_drivers.load();
            EXPECT_TRUE(services->heartbeat_pass());
            if (server.hits("/tracker_status.php") > hits) polled.push_back(pass);
            if (hooks.fetch_drivers.load() > fetched) refreshed.push_back(pass);
        }
        if (!c.connected) EXPECT_EQ(polled.size(), 24u);
        else EXPECT_EQ(polled, c.polls);
        EXPECT_EQ(refreshed, c.refreshes) << c.connected;
        server.clear_seen();
    }
}

TEST_F(HeartbeatTest, BodiesOfTheStatusEndpoint) {
    state.telemetry_connected = true;
    hooks.game = {true, "TruckersMP", "Simulation 1"};
    // The pass raises the counter from 5 to 6, which is a sending pass while telemetry is
    // connected. The value 11 further down leads to 12 for the same reason.
    state.heartbeat_counter = 5;
    services->heartbeat_pass();
    auto seen = server.seen("/tracker_status.php");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"token": "tok", "username": "ion", "password": "pw", "game_connected": true, )"
                            R"("is_in_game": 1, "game_mode": "TruckersMP", "server_name": "Simulation 1"})");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");

    // A running game with an empty mode and server name is reported as single player, so the
    // endpoint never gets empty strings for them.
    hooks.game = {true, "", ""};
    state.heartbeat_counter = 11;
    services->heartbeat_pass();
    EXPECT_EQ(last_body()["game_mode"], "Singleplayer");
    EXPECT_EQ(last_body()["server_name"], "Singleplayer (Offline)");

    state.telemetry_connected = false;  // the game runs but the telemetry is not connected
    // No counter is set here, because without telemetry every pass sends.
    services->heartbeat_pass();
    EXPECT_EQ(server.seen("/tracker_status.php").back().body,
              R"({"token": "tok", "username": "ion", "password": "pw", "game_connected": false, )"
              R"("is_in_game": 0, "game_mode": "Standby", "server_name": "Doar Aplica\u021bie Pornit\u0103"})");

    // Closing and game-exit notices.
    server.clear_seen();
    services->send_offline_notice();
    services->send_game_exit_notice();
    settle();
    seen = server.seen("/tracker_status.php");
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> bodies{seen[0].body, seen[1].body};
    // The two notices may arrive in either order. Sorting fixes it: the bodies first differ where
    // one has "action" and the other "game_connected", so the closing notice comes first.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies[0], R"({"token": "tok", "username": "ion", "password": "pw", "action": "offline", "is_closing": 1})");
    EXPECT_EQ(bodies[1], R"({"token": "tok", "username": "ion", "password": "pw", "game_connected": false, )"
                         R"("is_in_game": 0, "game_mode": "Standby", "server_name": "Doar Aplica\u021bie Pornit\u0103"})");

    // Signed out without token and user name: no notice.
    server.clear_seen();
    // Both have to be cleared, since either a token or a user name alone is enough for a notice to
    // be sent.
    state.api_token = std::string();
    state.username = std::string();
    services->send_offline_notice();
    services->send_game_exit_notice();
    settle();
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(HeartbeatTest, NoCredentialsOrNoServerSendNothing) {
    state.api_token = std::string();
    // The user name is still set here, but without a token or a password it is not enough for a
    // status request.
    state.password = std::string();
    services->heartbeat_pass();
    state.api_token = std::string("tok");
    state.server_url = std::string();
    services->heartbeat_pass();
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(HeartbeatTest, GameExitNoticeOnlyWithAServerAndAnAccount) {
    // The notice needs a server address and at least one of token and user name. The second row
    // has both credentials but no server, and the last two have one credential each.
    struct Case {
        bool server;
        const char* token;
        const char* user;
        bool sent;
    } cases[] = {{true, "", "", false}, {false, "t", "u", false}, {true, "t", "", true}, {true, "", "u", true}};
    // The address is kept aside because one row empties it and the rows after that need it back.
    const std::string url = state.server_url.get();
    for (const auto& c : cases) {
        server.clear_seen();
        state.server_url = c.server ? url : std::string();
        state.api_token = std::string(c.token);
        state.username = std::string(c.user);
        services->send_game_exit_notice();
        settle();
        EXPECT_EQ(server.seen("/tracker_status.php").size(), c.sent ? 1u : 0u) << c.server << "|" << c.token << "|" << c.user;
    }
}

TEST_F(HeartbeatTest, MaintenanceIsAnnouncedOnceAndBeatsASanction) {
    // The reply carries the maintenance code and also denies access, which alone would be a
    // sanction. The driver must stay signed in, so the code has to be examined first.
    server.reply("/tracker_status.php", 200,
                 R"({"code":"tracker_maintenance","can_access_tracker":false,"message":"Lucrări"})");
    {
        // The job is filled under its lock, and the block ends so that the lock is free again
        // before the passes run. Its three fields turn up later in both dialogs.
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = true;
        state.job.job_data["origin"] = "Cluj";
        state.job.job_data["destination"] = "Iași";
        state.job.job_data["cargo"] = "Lemn";
    }
    state.is_tracking = true;
    state.live_stream_active = true;
    EXPECT_TRUE(services->heartbeat_pass());
    // The second pass gets the same reply. Without the check for a pause already in force it would
    // post the announcement again and raise the count of posts below.
    EXPECT_TRUE(services->heartbeat_pass());
    EXPECT_TRUE(state.is_maintenance_paused.load());
    EXPECT_EQ(ui.run_posted(), 2);  // on_maintenance_detected once, then its dialog
    EXPECT_FALSE(state.is_tracking.load());
    EXPECT_FALSE(state.live_stream_active.load());
    EXPECT_TRUE(state.is_logged_in.load());
    // The running job is saved once even though two passes saw the maintenance reply; the log line
    // and the dialog promise the driver just that.
    EXPECT_EQ(hooks.save_session_forced.load(), 1);
    EXPECT_TRUE(logged("💾 Cursă activă salvată în siguranță înainte de oprirea tracker-ului!"));
    EXPECT_TRUE(logged("🛠️ MENTENANȚĂ: Lucrări"));
    EXPECT_TRUE(view.saw("connection|● OPRIT PENTRU UPDATE|#ef4444|#ef4444"));
    const auto d = dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].title, "Aplicație Oprită pentru Update");
    EXPECT_EQ(d[0].message,
              "🛠️ ANUNȚ CONDUCERE CALVORA:\n\nLucrări\n\n💾 Cursa ta activă (Cluj ➔ Iași, Lemn) a fost SALVATĂ ÎN "
              "SIGURANȚĂ pe calculator!\nCând conducerea repornește dispeceratul, cursa va fi reluată automat.\n\nVă "
              "rugăm să reveniți după finalizarea actualizărilor.");
    // No tracking restart during maintenance.
    hooks.tracking_running = false;
    // A normal pass would ask for tracking here because the hook says it is not running. The count
    // is noted first so that the pause can be shown to suppress it.
    const int starts = hooks.start_tracking.load();
    services->heartbeat_pass();
    EXPECT_EQ(hooks.start_tracking.load(), starts);

    // The first normal reply ends it: tracking and the stream start again.
    server.reply("/tracker_status.php", 200, R"({"status":"ok"})");
    services->heartbeat_pass();
    // The flag is cleared inside the pass itself, while the message, the stream and the dialog are
    // checked only after the posted work has run.
    EXPECT_FALSE(state.is_maintenance_paused.load());
    ui.run_posted();
    EXPECT_TRUE(logged("🟢 Serviciile dispeceratului Calvora au fost repornite!"));
    EXPECT_TRUE(view.saw("connection|● CONECTAT (SERVER)|#10b981|#10b981"));
    EXPECT_TRUE(state.live_stream_active.load());
    EXPECT_GE(hooks.start_tracking.load(), starts + 1);
    EXPECT_EQ(dialogs().back().title, "Dispecerat Repornit");
    EXPECT_EQ(dialogs().back().message,
              "🟢 DISPECERAT OPERAȚIONAL!\n\nLucrările de mentenanță / update au fost finalizate de conducere.\n"
              "Aplicația este din nou complet operațională!\n\n🚚 Cursa ta activă (Cluj ➔ Iași, Lemn) este activă și "
              "protejată.\nDrum bun în continuare!");
}

TEST_F(HeartbeatTest, Status503NeedsABodyToMeanMaintenance) {
    server.reply("/tracker_status.php", 503, "");
    services->heartbeat_pass();
    EXPECT_FALSE(state.is_maintenance_paused.load());
    // The first attempt and two retries all got the 503. An empty body is not enough to pause the
    // tracker, since a passing server fault looks the same.
    EXPECT_EQ(server.hits("/tracker_status.php"), 3u);  // the client's retries

    // With a body present the status alone is enough: this reply has a message but no maintenance
    // code.
    server.reply("/tracker_status.php", 503, R"({"message":"Revenim"})");
    services->heartbeat_pass();
    EXPECT_TRUE(state.is_maintenance_paused.load());
}

TEST_F(HeartbeatTest, SanctionReplyEndsTheLoopAndSignsOut) {
    server.reply("/tracker_status.php", 200, R"({"can_access_tracker":false})");
    // The flag must be off beforehand, because a start is ignored while a heartbeat is marked as
    // active.
    state.heartbeat_active = false;
    services->start_realtime_status_guard();
    ASSERT_TRUE(wait_until([&] { return !state.heartbeat_active.load(); }, std::chrono::seconds(10)));
    // Waiting for the flag is not enough, as the thread may still be finishing. After the join the
    // request count and the posted work are final.
    threads.join_all();
    EXPECT_EQ(server.hits("/tracker_status.php"), 1u);
    ui.run_posted();
    EXPECT_FALSE(state.is_logged_in.load());
    EXPECT_FALSE(state.is_tracking.load());
    EXPECT_EQ(hooks.close_phone.load(), 1);
    const auto d = dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].kind, "error");
    EXPECT_EQ(d[0].title, "🚫 CONT BANAT - ACCES INTERZIS!");
    // The reply has no message of its own, so the default sentence is used in the dialog, the
    // login line and the log alike.
    EXPECT_EQ(d[0].message, "Accesul tău la tracker a fost restricționat de către conducere!\n\nTracker-ul a fost oprit "
                            "și deconectat automat.");
    EXPECT_TRUE(view.saw("login_screen"));
    EXPECT_TRUE(view.saw("bring_to_front"));
    EXPECT_TRUE(view.saw("connection|● DECONECTAT (STANDBY)|#94a3b8|-"));
    EXPECT_TRUE(view.saw("driver_status|🔴 CONT BANAT PE SITE & TRACKER|#ff003c"));
    EXPECT_TRUE(view.saw("login_message|🚨 🔴 CONT BANAT PE SITE & TRACKER: Accesul tău la tracker a fost restricționat "
                         "de către conducere!|#ff003c"));
    EXPECT_TRUE(logged("🚨 [SANCȚIUNE APLICATĂ] Accesul tău la tracker a fost restricționat de către conducere!"));
    // The stored credentials stay for the next sign-in.
    EXPECT_EQ(state.username.get(), "ion");
    EXPECT_EQ(state.api_token.get(), "tok");
}

TEST_F(HeartbeatTest, OneSanctionDialogWithinEightSeconds) {
    const Json reply = {{"code", "suspended"}, {"message", "Stop"}};
    services->on_sanction_detected(reply);
    // The interval is measured on the fake clock. At 7.9 s the second report is swallowed, and
    // after another 0.1 s the full eight seconds have passed and a new dialog may open.
    clock.advance(7.9);
    services->on_sanction_detected(reply);
    EXPECT_EQ(dialogs().size(), 1u);
    clock.advance(0.1);
    services->on_sanction_detected(reply);
    ASSERT_EQ(dialogs().size(), 2u);
    EXPECT_EQ(dialogs()[1].title, "⚠️ CONT SUSPENDAT!");
}

TEST(SanctionTable, RowsInOrder) {
    // The first matching row wins. "banned" is tested before is_staff, so a banned staff member
    // gets the ban text. A missing code means banned, but an empty one does not: it goes on to the
    // staff check and, with nothing else set, ends at the annulled licence. The rank "somer"
    // counts even when the code is unknown.
    struct Case {
        Json reply;
        std::string title, status, colour;
    } cases[] = {
        {Json::object(), "🚫 CONT BANAT - ACCES INTERZIS!", "🔴 CONT BANAT PE SITE & TRACKER", "#ff003c"},
        {{{"code", "banned"}, {"is_staff", true}}, "🚫 CONT BANAT - ACCES INTERZIS!", "🔴 CONT BANAT PE SITE & TRACKER", "#ff003c"},
        {{{"code", "suspended"}}, "⚠️ CONT SUSPENDAT!", "🟡 CONT SUSPENDAT DE CONDUCERE", "#eab308"},
        {{{"code", "staff_exam_required"}}, "⚠️ PERMIS SUSPENDAT (MEMBRU STAFF)!", "🟡 PERMIS SUSPENDAT (STAFF • 0 PCT)", "#f59e0b"},
        {{{"code", ""}, {"is_staff", true}}, "⚠️ PERMIS SUSPENDAT (MEMBRU STAFF)!", "🟡 PERMIS SUSPENDAT (STAFF • 0 PCT)", "#f59e0b"},
        {{{"code", "somer"}}, "⚠️ GRAD ȘOMER (PERMIS ANULAT)!", "🟡 GRAD ȘOMER (0/15 PCT - ACCES OPRIT)", "#f59e0b"},
        {{{"code", "x"}, {"rank", "somer"}}, "⚠️ GRAD ȘOMER (PERMIS ANULAT)!", "🟡 GRAD ȘOMER (0/15 PCT - ACCES OPRIT)", "#f59e0b"},
        {{{"code", "somer_exam_required"}}, "⚠️ GRAD ȘOMER (PERMIS ANULAT)!", "🟡 GRAD ȘOMER (0/15 PCT - ACCES OPRIT)", "#f59e0b"},
        {{{"code", "license_suspended"}}, "🔴 PERMIS ANULAT (0 PUNCTE)!", "🔴 PERMIS ANULAT (0 PCT)", "#ff003c"},
        {{{"code", ""}}, "🔴 PERMIS ANULAT (0 PUNCTE)!", "🔴 PERMIS ANULAT (0 PCT)", "#ff003c"},
    };
    for (const auto& c : cases) {
        const auto k = sanction_kind(c.reply);
        EXPECT_EQ(k.title, c.title) << c.reply.dump();
        EXPECT_EQ(k.status_text, c.status) << c.reply.dump();
        EXPECT_EQ(k.colour, c.colour) << c.reply.dump();
    }
}

TEST_F(HeartbeatTest, SanctionKeysThatEndTheLoop) {
    // Access is denied by any false-like value, so 0, null and an empty string act like false. The
    // three codes end the loop on their own, without the access key.
    for (const char* reply : {R"({"can_access_tracker":0})", R"({"can_access_tracker":null})",
                              R"({"can_access_tracker":""})", R"({"code":"banned"})", R"({"code":"suspended"})",
                              R"({"code":"license_suspended"})"}) {
        server.reply("/tracker_status.php", 200, reply);
        EXPECT_FALSE(services->heartbeat_pass()) << reply;
    }
    // An unknown code must not end the loop while access is granted.
    server.reply("/tracker_status.php", 200, R"({"can_access_tracker":true,"code":"other"})");
    EXPECT_TRUE(services->heartbeat_pass());
}

TEST_F(HeartbeatTest, PointsUpdateAndTrackingRestart) {
    state.license_points = 15;
    state.clean_recovery_km = 10.0;
    server.reply("/tracker_status.php", 200, R"({"license_points":12,"clean_recovery_km":null})");
    hooks.tracking_running = false;
    services->heartbeat_pass();
    EXPECT_EQ(state.license_points.load(), 12);
    // A null distance leaves the stored value alone, unlike at sign-in, where a null inside the
    // licence record sets it to 0.
    EXPECT_DOUBLE_EQ(state.clean_recovery_km.load(), 10.0);
    EXPECT_EQ(hooks.start_tracking.load(), 1);
    EXPECT_EQ(ui.run_posted(), 1);
    // No licence number in the reply: the code made from the user name.
    EXPECT_TRUE(view.saw("licence|12 / 15 PCT|CV-VORA-ION|⚠️ Fond: 10/2000 km (+3 PCT)"));

    // The reply is unchanged, so the display needs no update. The tracking hook still says "not
    // running", though, and this pass raises the start count to 2.
    services->heartbeat_pass();  // same values: nothing posted
    EXPECT_EQ(ui.run_posted(), 0);

    // A malformed reply ends the pass quietly: no restart of tracking, the loop goes on.
    server.reply("/tracker_status.php", 200, R"({"license_points":"lots"})");
    EXPECT_TRUE(services->heartbeat_pass());
    EXPECT_EQ(hooks.start_tracking.load(), 2);  // only the previous pass restarted it
    EXPECT_EQ(ui.run_posted(), 0);

    // No reply at all: the tracking restart still runs.
    server.reply("/tracker_status.php", 401, "");
    services->heartbeat_pass();
    // The 401 came with an empty body, so there were no points to convert and nothing cut the pass
    // short before the restart step, as the malformed points did.
    EXPECT_EQ(hooks.start_tracking.load(), 3);
}

TEST_F(HeartbeatTest, AtMostOneLoopAfterStopAndImmediateRestart) {
    state.heartbeat_active = false;
    services->start_realtime_status_guard();
    services->start_realtime_status_guard();  // already running: nothing
    ASSERT_TRUE(wait_until([&] { return server.hits("/tracker_status.php") >= 2; }, std::chrono::seconds(10)));
    // The flag goes off and on again without a pause, so an old loop may never see it off. It
    // needs some other sign that it was replaced, or several loops would run side by side.
    for (int i = 0; i < 5; ++i) {
        state.heartbeat_active = false;
        services->start_realtime_status_guard();
    }
    // The first start and the five restarts were accepted, 1 + 5 = 6; the second call at the top
    // added no thread.
    EXPECT_EQ(threads.started(), 6u);  // one loop per accepted start
    // Old loops notice at their next check; then exactly one runs.
    ASSERT_TRUE(wait_until([&] { return services->running_heartbeat_loops() == 1; }, std::chrono::seconds(10)));
    // One reading could catch a lucky moment, so the count is sampled 30 times over at least 60
    // ms.
    for (int i = 0; i < 30; ++i) {
        EXPECT_LE(services->running_heartbeat_loops(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(state.heartbeat_active.load());
    // The flag has to be cleared before the join, otherwise the remaining loop would go on and
    // join_all would not return.
    state.heartbeat_active = false;
    threads.join_all();
    EXPECT_EQ(services->running_heartbeat_loops(), 0);
}

TEST_F(HeartbeatTest, LoopSleepsInHalfSecondsAndStopsOnSignOut) {
    state.heartbeat_active = false;
    services->start_realtime_status_guard();
    ASSERT_TRUE(wait_until([&] { return server.hits("/tracker_status.php") >= 3; }, std::chrono::seconds(10)));
    state.is_logged_in = false;
    threads.join_all();
    // Signing out ended the loop without anyone touching this flag, so the loop clears it on its
    // way out. If it stayed set, the next start would be ignored.
    EXPECT_FALSE(state.heartbeat_active.load());
    const auto sleeps = clock.sleeps();
    // Three requests enclose two gaps, so ten sleeps fit about five half-second steps for each
    // gap. Short steps let the loop notice a sign-out soon, where one long sleep would delay it.
    ASSERT_GE(sleeps.size(), 10u);
    for (double s : sleeps) EXPECT_DOUBLE_EQ(s, 0.5);
}

}  // namespace
}  // namespace calvora::test
