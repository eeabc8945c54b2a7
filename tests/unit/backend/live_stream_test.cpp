// Live stream against a local server: the body, the position fallback, replies, cadence.
#include <limits>

#include "backend_fixture.h"

namespace calvora::test {
namespace {

using tracker::backend::gear_number;

// The tests fill the shared state and hooks, run live_stream_pass() directly or start the
// background loop, and then check what the local server recorded or what its reply changed in the
// state and the UI. SetUp() signs in and sets the tracking and telemetry flags, because with
// either one off nothing is sent. Tests that start the loop clear live_stream_active before
// joining the threads, as the loop runs until that flag drops.
class LiveStreamTest : public BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        sign_in_state();
        state.is_tracking = true;
        state.telemetry_connected = true;
        // An empty object is a successful reply with nothing in it to apply; with no reply set,
        // the server would answer 404.
        server.reply("/tracker_live.php", 200, "{}");
    }
    Json last_body() {
        auto seen = server.seen("/tracker_live.php");
        EXPECT_FALSE(seen.empty());
        // EXPECT_FALSE lets the function go on, so the empty case needs its own exit: back() on an
        // empty vector is undefined. The null Json then fails the caller's comparisons.
        return seen.empty() ? Json() : Json::parse(seen.back().body);
    }
};

TEST_F(LiveStreamTest, BodyWithAJob) {
    // The server name is empty, and the expected body fills server_name with the mode's name
    // instead.
    hooks.game = {true, "TruckersMP", ""};
    hooks.progress = 0.4567;
    // Speed and rpm lose their fraction (87.9 gives 87, 1450.7 gives 1450), while fuel, damage and
    // progress are rounded to one decimal: 412.345 gives 412.3, 3.46 gives 3.5 and 0.4567 gives
    // 45.7 percent. The cargo damage has no key in the expected body.
    state.current_speed = 87.9;
    state.engine_rpm = 1450.7;
    state.current_gear = std::string("D11");
    state.current_fuel = 412.345;
    state.current_truck_damage = 3.46;
    state.current_cargo_damage = 9.0;
    state.last_known_x = std::optional<double>(1200.5);
    state.last_known_z = std::optional<double>(-300.25);
    state.last_known_heading = 90.0;
    {
        // The inner block releases job_lock before the pass runs on this same thread.
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = true;
        state.job.job_data = Json{{"origin", "Cluj"}, {"destination", "Iași"}, {"origin_company", "A"},
                                  {"destination_company", "B"}, {"cargo", "Lemn"}, {"distance", 420}, {"truck", "Volvo FH"}};
    }
    services->live_stream_pass();
    auto seen = server.seen("/tracker_live.php");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].body,
              R"({"token": "tok", "username": "ion", "is_in_game": 1, "game_mode": "TruckersMP", "server_name": "TruckersMP", )"
              R"("speed": 87, "engine_rpm": 1450, "gear": 11, "fuel_level": 412.3, "truck_damage": 3.5, "has_active_job": 1, )"
              R"("cargo_name": "Lemn", "origin_city": "Cluj", "destination_city": "Ia\u0219i", "origin_company": "A", )"
              R"("destination_company": "B", "truck_name": "Volvo FH", "job_progress": 45.7, "pos_x": 1200.5, )"
              R"("pos_z": -300.25, "heading": 90.0, "is_paused": false})");
}

TEST_F(LiveStreamTest, BodyWithoutAJob) {
    // Progress is nonzero on purpose: without an active job the body must still report 0.0, even
    // though job_data holds a distance of 100.
    hooks.progress = 0.9;
    state.last_truck_name = std::string("Scania S");
    {
        std::lock_guard lock(state.job_lock);
        state.job.job_data = Json{{"distance", 100}};
    }
    // Detection finding no mode says "None" (its default) or nothing at all.
    for (const char* no_mode : {"None", ""}) {
        // The third field is a server name that must not reach the body when there is no mode;
        // "Singleplayer (Offline)" replaces it.
        hooks.game = {true, no_mode, "Doar Aplicație Pornită"};
        services->live_stream_pass();
        EXPECT_EQ(last_body()["game_mode"], "Singleplayer") << no_mode;
        EXPECT_EQ(last_body()["server_name"], "Singleplayer (Offline)") << no_mode;
    }
    const Json b = last_body();
    EXPECT_EQ(b["has_active_job"], 0);
    EXPECT_EQ(b["cargo_name"], "Fără încărcătură");
    EXPECT_EQ(b["origin_city"], "");
    EXPECT_EQ(b["destination_company"], "");
    EXPECT_EQ(b["truck_name"], "Scania S");
    EXPECT_EQ(b["job_progress"], 0.0);
    EXPECT_TRUE(b["pos_x"].is_null());
    EXPECT_TRUE(b["pos_z"].is_null());
    EXPECT_EQ(b["gear"], 0);

    // With the remembered truck name empty and no "truck" key in the job below, only the default
    // truck name is left to report.
    state.last_truck_name = std::string();
    {
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = true;
        state.job.job_data = Json{{"origin", "A"}, {"destination", "B"}, {"distance", 0}};
    }
    services->live_stream_pass();
    EXPECT_EQ(last_body()["job_progress"], 0.0);  // distance 0: no progress whatever the bar shows
    EXPECT_EQ(last_body()["truck_name"], "Camion Flotă");
}

// Speed and rpm come from the telemetry block as floats: a broken block can hold values far
// beyond a whole number's range, which the body holds to that range (the plain cast was undefined).
TEST_F(LiveStreamTest, NumbersBeyondAWholeNumberAreHeldToItsRange) {
    // Both values lie outside the range of long long, about ±9.2e18, one on each side, so both
    // limits are exercised.
    state.current_speed = 1.2e39;
    state.engine_rpm = -3.4e38;
    services->live_stream_pass();
    EXPECT_EQ(last_body()["speed"], std::numeric_limits<long long>::max());
    EXPECT_EQ(last_body()["engine_rpm"], std::numeric_limits<long long>::min());
}

TEST_F(LiveStreamTest, PositionFallbackReadsTheTelemetryOnce) {
    // One coordinate away from zero is enough: 1500 with 0 is taken, and so is 0 with -2, but 0.5
    // with -0.9 counts as no position. The heading is the rotation's fraction of a full turn,
    // wrapped into 0 to 1: -0.25 becomes 0.75, or 270 degrees, and 1.25 becomes 0.25, or 90
    // degrees. The heading of a row that isn't taken is not checked.
    struct Case {
        double x, z, rot;
        bool taken;
        double heading;
    } cases[] = {
        {0.5, -0.9, 0.1, false, 0.0},
        {1500.0, 0.0, -0.25, true, 270.0},
        {0.0, -2.0, 0.75, true, 270.0},
        {10.0, 10.0, 1.25, true, 90.0},
    };
    for (const auto& c : cases) {
        // A taken position is stored in the state, so without this reset the next row would start
        // with the previous row's coordinates.
        state.last_known_x = std::nullopt;
        state.last_known_z = std::nullopt;
        state.last_known_heading = 0.0;
        int reads = 0;
        {
            std::lock_guard lock(hooks.mutex);
            // The reader stays in hooks after this iteration while it refers to the local counter,
            // so no pass may run before the next reader replaces it. The row is captured by copy.
            hooks.reader = [&reads, c]() -> std::optional<platform::TelemetrySnapshot> {
                ++reads;
                platform::TelemetrySnapshot s;
                s.coordinateX = c.x;
                s.coordinateZ = c.z;
                s.rotationX = c.rot;
                return s;
            };
        }
        services->live_stream_pass();
        const Json b = last_body();
        // One snapshot has to serve x, z and heading together; separate reads could mix values
        // from different moments.
        EXPECT_EQ(reads, 1);
        if (c.taken) {
            EXPECT_EQ(b["pos_x"], c.x);
            EXPECT_EQ(b["pos_z"], c.z);
            EXPECT_DOUBLE_EQ(b["heading"].get<double>(), c.heading);
            EXPECT_EQ(state.last_known_x.get(), std::optional<double>(c.x));
            EXPECT_DOUBLE_EQ(state.last_known_heading.load(), c.heading);
        } else {
            EXPECT_TRUE(b["pos_x"].is_null());
            EXPECT_TRUE(b["pos_z"].is_null());
            EXPECT_FALSE(state.last_known_x.get().has_value());
        }
    }
    // A failed read leaves the position missing.
    {
        std::lock_guard lock(hooks.mutex);
        hooks.reader = [] { return std::optional<platform::TelemetrySnapshot>(); };
    }
    // Only x is cleared; z still holds 10.0 from the last row.
    state.last_known_x = std::nullopt;
    services->live_stream_pass();
    EXPECT_TRUE(last_body()["pos_x"].is_null());
}

// The letter gives the sign, D forward and R reverse, and the rest must be a whole number.
// Anything else counts as neutral: "D" has no digits, "X5" has an unknown letter, and "D1a" gives
// 0 rather than 1.
TEST(LiveGear, SignedGearNumber) {
    struct Case {
        const char* text;
        long long number;
    } cases[] = {{"N", 0}, {"D1", 1}, {"D12", 12}, {"R1", -1}, {"R3", -3}, {"", 0}, {"X5", 0}, {"D", 0}, {"D1a", 0}};
    for (const auto& c : cases) EXPECT_EQ(gear_number(c.text), c.number) << c.text;
}

TEST_F(LiveStreamTest, RepliesUpdatePointsAndMaintenanceNeeds503WithCode) {
    state.license_points = 12;
    state.clean_recovery_km = 50.0;
    state.license_number = std::string("CV-2");
    server.reply("/tracker_live.php", 200, R"({"driver_points":12,"clean_recovery_km":50.0})");
    services->live_stream_pass();
    // The reply matched the stored points and distance, so no UI work was posted.
    EXPECT_EQ(ui.run_posted(), 0);

    // The null distance keeps the stored 50 km, which the licence text checked below still shows.
    server.reply("/tracker_live.php", 200, R"({"driver_points":13,"clean_recovery_km":null})");
    services->live_stream_pass();
    EXPECT_EQ(state.license_points.load(), 13);
    EXPECT_EQ(ui.run_posted(), 1);
    EXPECT_TRUE(view.saw("licence|13 / 15 PCT|CV-2|⚠️ Fond: 50/2000 km (+2 PCT)"));

    // Neither half is enough alone: first the maintenance code comes with status 200, then a 503
    // comes with another code.
    server.reply("/tracker_live.php", 200, R"({"code":"tracker_maintenance"})");
    services->live_stream_pass();
    server.reply("/tracker_live.php", 503, R"({"code":"other"})");
    services->live_stream_pass();
    EXPECT_FALSE(state.is_maintenance_paused.load());

    server.reply("/tracker_live.php", 503, R"({"code":"tracker_maintenance","message":"M"})");
    services->live_stream_pass();
    // Checked before the posted work runs, so the pass itself must set the pause flag; the log
    // line and the stopped stream are checked after it.
    EXPECT_TRUE(state.is_maintenance_paused.load());
    ui.run_posted();
    EXPECT_TRUE(logged("🛠️ MENTENANȚĂ: M"));
    EXPECT_FALSE(state.live_stream_active.load());
}

// Each flag is switched off while the other is on, which shows that either one alone blocks the
// request.
TEST_F(LiveStreamTest, NothingIsSentWithoutTrackingOrTelemetry) {
    state.telemetry_connected = false;
    services->live_stream_pass();
    state.telemetry_connected = true;
    state.is_tracking = false;
    services->live_stream_pass();
    EXPECT_EQ(server.hits("/tracker_live.php"), 0u);
}

// The interval between two reports, measured on the fake clock: 2.5 s while the engine runs
// or the truck moves, 6 s while it stands with the engine off.
TEST_F(LiveStreamTest, ReportCadence) {
    struct Case {
        // Values of 0.9 still count as standing with the engine off, while 650 rpm at zero speed
        // is an idling engine and gets the short interval.
        double speed, rpm, interval;
    } cases[] = {{0.0, 0.0, 6.0}, {0.0, 650.0, 2.5}, {0.9, 0.9, 6.0}, {45.0, 1200.0, 2.5}};
    for (const auto& c : cases) {
        state.current_speed = c.speed;
        state.engine_rpm = c.rpm;
        std::mutex m;
        std::vector<double> at;
        // The handler runs on a server thread and refers to this iteration's locals, so access is
        // locked and the loop must be joined before they go away.
        server.on("/tracker_live.php", [&](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m);
            at.push_back(clock.monotonic());
            res.set_content("{}", "application/json");
        });
        services->start_live_telemetry_stream();
        // Three arrivals give at least two intervals to compare.
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(m);
                return at.size() >= 3;
            },
            std::chrono::seconds(20)));
        // The flag must drop before join_all(), which otherwise would wait for a loop that keeps
        // reporting.
        state.live_stream_active = false;
        threads.join_all();
        std::lock_guard lock(m);
        for (std::size_t i = 1; i < at.size(); ++i) EXPECT_DOUBLE_EQ(at[i] - at[i - 1], c.interval) << c.speed;
    }
}

// Maintenance is announced before the UI thread has stopped the stream (its flag still set):
// the loop sends nothing more and waits for the flag, instead of reporting again at once.
TEST_F(LiveStreamTest, NoReportsWhileMaintenanceIsAnnounced) {
    state.is_maintenance_paused = true;
    const double start = clock.monotonic();
    services->start_live_telemetry_stream();
    // Ten seconds on the fake clock is longer than the longest interval of 6 s, so a loop that
    // ignored the pause would have reported by then.
    ASSERT_TRUE(wait_until([&] { return clock.monotonic() - start >= 10.0; }, std::chrono::seconds(20)));
    EXPECT_EQ(server.hits("/tracker_live.php"), 0u);
    // The loop is idle but has not ended, because its flag is still set.
    EXPECT_EQ(services->running_live_loops(), 1);
    state.live_stream_active = false;
    threads.join_all();
    EXPECT_EQ(services->running_live_loops(), 0);
}

TEST_F(LiveStreamTest, AtMostOneStreamAfterStopAndRestart) {
    services->start_live_telemetry_stream();
    // Nothing is joined between stop and restart, so an old loop may still be winding down when
    // the next one starts.
    for (int i = 0; i < 5; ++i) {
        state.live_stream_active = false;
        services->start_live_telemetry_stream();
    }
    ASSERT_TRUE(wait_until([&] { return services->running_live_loops() == 1; }, std::chrono::seconds(10)));
    // Repeated samples over about 60 ms would catch a second loop that shows up late.
    for (int i = 0; i < 30; ++i) {
        EXPECT_LE(services->running_live_loops(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A maintenance pause stops the wait at once and the cleared flag ends the loop.
    state.is_maintenance_paused = true;
    state.live_stream_active = false;
    threads.join_all();
    EXPECT_EQ(services->running_live_loops(), 0);
}

}  // namespace
}  // namespace calvora::test
