// start_auto_tracking and the game start / stop handlers.
#include <thread>

#include "tracking_fixture.h"

namespace calvora::test {
namespace {

using Control = TrackingFixture;

TEST_F(Control, StartsOneListenerAndKeepsTheShiftStart) {
    state.is_logged_in = false;
    state.is_tracking = false;
    engine().start_auto_tracking();
    EXPECT_FALSE(state.is_tracking);
    EXPECT_EQ(threads.started(), 0u);

    game_running = false;  // the listener idles on the fake clock
    state.is_logged_in = true;
    // Two callers at once (UI and heartbeat threads).
    std::thread a([this] { engine().start_auto_tracking(); });
    std::thread b([this] { engine().start_auto_tracking(); });
    a.join();
    b.join();
    engine().start_auto_tracking();
    EXPECT_TRUE(state.is_tracking);
    EXPECT_EQ(threads.started(), 1u);
    ui.run_posted();
    EXPECT_EQ(count_logs("🛡️ Telemetrie continuă automată activată! Se monitorizează memoria ETS2 în fundal."), 1);
    const auto shift = state.shift_start_time.get();
    ASSERT_TRUE(shift);

    // Sign-out stops the listener; a new sign-in starts a new one with the same shift start.
    state.is_tracking = false;
    threads.join_all();
    EXPECT_FALSE(engine().listener_running());
    clock.advance(500);
    engine().start_auto_tracking();
    EXPECT_EQ(threads.started(), 2u);
    EXPECT_EQ(state.shift_start_time.get(), shift);
    state.is_tracking = false;
    threads.join_all();
}

TEST_F(Control, GameStartShowsTheModeAndTheHud) {
    struct Case {
        GameModeInfo mode;
        bool hud;
        std::vector<std::string> connection, pill;
        const char* log;
    } cases[] = {
        {{"TruckersMP", "Simulation 1"}, true, {"● TRUCKERSMP CONECTAT", "#00f0ff", "#00f0ff"},
         {"#082f49", "#0284c7", "🌐", "TruckersMP", "#38bdf8"},
         "✓ Conexiune telemetrie stabilită cu Euro Truck Simulator 2 (Simulation 1)!"},
        {{"truckersmp", ""}, false, {"● TRUCKERSMP CONECTAT", "#00f0ff", "#00f0ff"},
         {"#082f49", "#0284c7", "🌐", "TruckersMP", "#38bdf8"},
         "✓ Conexiune telemetrie stabilită cu Euro Truck Simulator 2 (TruckersMP)!"},
        {{"Singleplayer", ""}, true, {"● SINGLEPLAYER CONECTAT", "#10b981", "#10b981"},
         {"#064e3b", "#059669", "🕹️", "Singleplayer", "#34d399"},
         "✓ Conexiune telemetrie stabilită cu Euro Truck Simulator 2 (Singleplayer)!"},
    };
    engine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        view = RecordingView{};
        rec.logs.clear();
        game_mode = c.mode;
        state.overlay_enabled = c.hud;
        engine().on_game_started();
        ui.run_posted();
        EXPECT_EQ(view.connection, c.connection);
        EXPECT_EQ(view.mode_pill, c.pill);
        EXPECT_EQ(view.link_connected, std::optional<bool>(true));
        EXPECT_EQ(count_logs(c.log), 1);
        EXPECT_EQ(view.called("hud:show"), c.hud);
        if (c.hud) {
            EXPECT_EQ(view.hud_button, (std::vector<std::string>{"🖥️ HUD [ACTIV]", "#064e3b", "#34d399"}));
            EXPECT_EQ(count_logs("🖥️ In-Game HUD Overlay activat"), 1);
        } else {
            EXPECT_TRUE(view.hud_button.empty());
        }
        // No job: the dashboard shows free driving.
        EXPECT_EQ(view.route.text, "Conectat la ETS2. Așteptare preluare cursă / Conducere liberă");
        EXPECT_EQ(view.route.color, "#38bdf8");
        EXPECT_EQ(view.cargo.text, "Fără încărcătură  |  Camion liber de cursă  |  Radar activ");
        EXPECT_EQ(view.badge, (std::vector<std::string>{"Conducere Liberă", "#1e293b", "#94a3b8"}));
        EXPECT_DOUBLE_EQ(view.progress, 0.0);
    }
}

TEST_F(Control, GameStopKeepsTheJobAndTellsTheBackend) {
    engine();
    reader->snapshot = hauling();
    passes(2);
    const auto route_line = view.route.text;
    state.server_url = std::string("https://example.test/api");
    state.api_token = std::string("tok");
    state.username = std::string("ion");
    state.password = std::string("pw");
    game_running = false;
    pass();
    threads.join_all();
    EXPECT_TRUE(job().has_active_job);
    EXPECT_EQ(view.route.text, route_line);
    EXPECT_EQ(view.connection, (std::vector<std::string>{"⏸️ DOAR APLICAȚIE (STANDBY)", "#f59e0b", "#f59e0b"}));
    EXPECT_EQ(view.mode_pill, (std::vector<std::string>{"#2e1e0a", "#b45309", "⏸️", "Standby", "#f59e0b"}));
    EXPECT_EQ(view.link_connected, std::optional<bool>(false));
    EXPECT_EQ(view.gauge, (std::vector<std::string>{std::to_string(0.0), "N"}));
    EXPECT_TRUE(view.called("hud:hide"));
    EXPECT_EQ(view.hud_button, (std::vector<std::string>{"🖥️ HUD [F9]", "#1f293d", "#38bdf8"}));
    EXPECT_EQ(rec.exit_notices, 1);  // the backend builds and sends it (its own tests)

    // The game comes back with the job still active: while its telemetry is not there yet the
    // waiting state shows in the header only, and the dashboard keeps the job's lines.
    game_running = true;
    reader->init_ok = false;
    pass();
    EXPECT_EQ(view.route.text, route_line);
    EXPECT_EQ(view.connection.at(0), "ETS2 rulează. Așteptare încărcare profil de joc...");
    view.route.text = "something else";  // whatever stood there, the job's line comes back
    reader->init_ok = true;
    pass();
    EXPECT_EQ(view.route.text, route_line);
    EXPECT_TRUE(job().has_active_job);
}

}  // namespace
}  // namespace calvora::test
