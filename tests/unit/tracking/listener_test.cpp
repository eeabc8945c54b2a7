// The listener pass by pass: connection states, position, speed rule, keys, bad samples.
#include <cmath>
#include <limits>

#include "tracking_fixture.h"

namespace calvora::test {
namespace {

using Listener = TrackingFixture;

// pass() returns the seconds to wait before the next pass: 2.0 without the game, 1.0 while its
// telemetry is not ready, 0.08 when sampling. The phone gets a push in both waiting states, so the
// companion does not keep an old speed.
TEST_F(Listener, WaitsForTheGameThenForTheTelemetryThenSamples) {
    game_running = false;
    engine();
    EXPECT_EQ(pass(), 2.0);
    EXPECT_EQ(rec.phone_pushes, 1);
    EXPECT_EQ(reader->inits, 0);

    game_running = true;
    reader->init_ok = false;
    EXPECT_EQ(pass(), 1.0);
    EXPECT_EQ(view.route.text, "ETS2 rulează. Așteptare încărcare profil de joc...");
    EXPECT_EQ(view.route.color, "#00f0ff");
    EXPECT_FALSE(state.telemetry_connected);
    EXPECT_EQ(rec.phone_pushes, 2);

    reader->init_ok = true;
    reader->snapshot = parked();
    EXPECT_EQ(pass(), 0.08);
    EXPECT_TRUE(state.telemetry_connected);
    EXPECT_EQ(view.connection.at(0), "● SINGLEPLAYER CONECTAT");  // game start shown first
    EXPECT_EQ(rec.live.size(), 1u);                                 // and the sample in the same pass
    pass();
    // One failed attempt and one that succeeded. Later passes use the open connection and do not
    // connect again.
    EXPECT_EQ(reader->inits, 2);
    EXPECT_EQ(rec.live.size(), 2u);

    // The game closes: one game stop, then speed 0 / N to the companion every 2 s.
    game_running = false;
    EXPECT_EQ(pass(), 2.0);
    EXPECT_EQ(pass(), 2.0);
    EXPECT_EQ(reader->deinits, 1);
    EXPECT_FALSE(state.telemetry_connected);
    EXPECT_EQ(view.connection.at(0), "⏸️ DOAR APLICAȚIE (STANDBY)");
    EXPECT_EQ(count_logs("Euro Truck Simulator 2 s-a închis"), 1);
    // Two pushes from the waiting passes at the start and two from the passes after the game
    // closed, although the game stop itself was handled once.
    EXPECT_EQ(rec.phone_pushes, 4);
}

TEST_F(Listener, ANewRunTrustsAnEarlierConnection) {
    state.telemetry_connected = true;  // left by an earlier run
    engine();
    reader->snapshot = parked();
    pass();
    // The flag alone makes the listener read at once, without connecting or announcing a game
    // start.
    EXPECT_EQ(reader->inits, 0);
    EXPECT_TRUE(view.connection.empty());  // no game start
    EXPECT_EQ(rec.live.size(), 1u);
    game_running = false;
    pass();
    EXPECT_EQ(reader->deinits, 0);  // not this run's connection: a plain absence
    EXPECT_TRUE(view.connection.empty());
    EXPECT_TRUE(state.telemetry_connected);
}

TEST_F(Listener, ALostBlockIsLetGoAndConnectedAfresh) {
    engine();
    reader->snapshot = parked();
    pass();
    reader->lost = true;
    // The pass that finds the block lost just lets it go and shows standby. Connecting again is
    // left to the next pass, which then counts as a new game start.
    pass();
    EXPECT_FALSE(state.telemetry_connected);
    EXPECT_EQ(reader->deinits, 1);
    EXPECT_EQ(view.connection.at(0), "⏸️ DOAR APLICAȚIE (STANDBY)");
    reader->lost = false;
    pass();
    EXPECT_EQ(reader->inits, 2);
    EXPECT_TRUE(state.telemetry_connected);
    EXPECT_EQ(view.connection.at(0), "● SINGLEPLAYER CONECTAT");
}

// Tracking is switched off from within read 300. The loop looks at the flag at the top of a pass,
// so that sample is still carried through: 300 reads, 300 waits and 300 refreshes.
TEST_F(Listener, LoopEndsAtTheTopOfAPassOnceTrackingStops) {
    engine();
    reader->snapshot = parked();
    reader->on_read = [this] {
        if (reader->reads == 300) state.is_tracking = false;
    };
    std::thread t([this] { engine().listener().real_telemetry_listener_loop(); });
    t.join();
    EXPECT_EQ(reader->reads, 300);
    // 300 waits of 0.08 s make 24 s; the small tolerance covers the rounding of repeated
    // additions.
    EXPECT_NEAR(clock.total_slept(), 0.08 * 300, 1e-6);
    // The loop ran on another thread and its refreshes were posted to the UI queue. They are run
    // by hand here, after the join, before they are counted.
    ui.run_posted();
    EXPECT_EQ(rec.live.size(), 300u);
}

// Minimised with the HUD hidden, the live values reach the UI thread at the phone file's pace
// (the one thing they still feed), not at every pass; seen again, at every pass.
TEST_F(Listener, UnseenLiveValuesWakeTheUiThreadAtThePhonesPaceOnly) {
    engine();
    reader->snapshot = parked();
    live_unseen = true;
    // Between 8 and 11 refreshes in 20 passes means about every second pass, some 0.16 s apart.
    passes(20);  // 1.6 s of passes
    EXPECT_GE(rec.live.size(), 8u);
    EXPECT_LE(rec.live.size(), 11u);
    live_unseen = false;
    const auto before = rec.live.size();
    passes(5);
    EXPECT_EQ(rec.live.size(), before + 5);
}

TEST_F(Listener, PositionKeepsTheLastValidOne) {
    engine();
    reader->snapshot = parked(1.5, 0.0);
    reader->snapshot.rotationX = -0.25;
    // The rotation is a fraction of a full turn: -0.25 is -90 degrees, which is brought into the
    // range from 0 to 360 as 270.
    pass();
    EXPECT_EQ(state.pos_x.get(), 1.5);
    EXPECT_DOUBLE_EQ(state.truck_heading, 270.0);
    // With both ground coordinates this close to zero the sample counts as having no position. The
    // height of 80 and the new rotation are then refused too, so position and heading stay a
    // matching set. The accepted 1.5 and 0.0 show that one zero coordinate does no harm.
    reader->snapshot = parked(0.5, -0.3);
    reader->snapshot.coordinateY = 80.0;
    reader->snapshot.rotationX = 0.5;
    pass();
    EXPECT_EQ(state.pos_x.get(), 1.5);
    EXPECT_EQ(state.pos_y.get(), 50.0);
    EXPECT_EQ(state.pos_z.get(), 0.0);
    EXPECT_DOUBLE_EQ(state.truck_heading, 270.0);
}

// A beep with false is the mild warning, from 91 up to and including 95 km/h; above 95 it is true
// and comes with an infraction and the disqualification. The sign is ignored, so reversing at 130
// counts as 130.
TEST_F(Listener, SpeedRuleBoundaries) {
    struct Case {
        double kmh;
        std::vector<bool> beeps;
        bool disqualified;
    } cases[] = {
        {90.9, {}, false}, {91.0, {false}, false}, {95.0, {false}, false}, {95.1, {true}, true}, {-130.0, {true}, true},
    };
    for (const auto& c : cases) {
        rec.warning_beeps.clear();
        rec.infractions.clear();
        {
            std::lock_guard l(state.job_lock);
            // The disqualification stays once set, and the time of the last beep holds back the
            // next one. Both are reset so that a row is not judged by the one before.
            state.job.is_disqualified_for_speed = false;
        }
        state.last_beep_time = 0.0;
        engine();
        reader->snapshot = parked();
        reader->snapshot.speed = c.kmh / 3.6;
        pass();
        EXPECT_EQ(rec.warning_beeps, c.beeps) << c.kmh;
        EXPECT_EQ(job().is_disqualified_for_speed, c.disqualified) << c.kmh;
        EXPECT_EQ(rec.infractions.size(), c.disqualified ? 1u : 0u) << c.kmh;
        clock.advance(5.0);
    }
}

// The plugin keeps the speed of the last frame before a pause: a paused game is not driven.
TEST_F(Listener, APausedGameKeepingItsLastSpeedIsNotSpeeding) {
    engine();
    reader->snapshot = parked();
    reader->snapshot.speed = 120.0 / 3.6;
    reader->snapshot.paused = true;
    passes_for(10.0);
    EXPECT_TRUE(rec.warning_beeps.empty());
    EXPECT_TRUE(rec.infractions.empty());
    EXPECT_FALSE(job().is_disqualified_for_speed);
}

TEST_F(Listener, HoldingTwentyOverTheLimitForTenSeconds) {
    engine();
    reader->snapshot = parked();
    reader->snapshot.speed = 120.0 / 3.6;
    passes_for(10.0);
    // Held for 10 s, the alarm repeats about once a second, and so do the infractions, while the
    // log line and the banner appear once.
    EXPECT_GE(rec.warning_beeps.size(), 10u);
    EXPECT_LE(rec.warning_beeps.size(), 11u);
    EXPECT_TRUE(std::all_of(rec.warning_beeps.begin(), rec.warning_beeps.end(), [](bool b) { return b; }));
    EXPECT_EQ(rec.infractions.size(), rec.warning_beeps.size());
    EXPECT_NEAR(rec.infractions.front(), 120.0, 1e-9);
    EXPECT_EQ(count_logs("🚨 ALERTĂ VITEZĂ: Ai depășit 95 km/h (120.0 km/h)! Cursa este invalidată și s-au scăzut 3 puncte."), 1);
    EXPECT_TRUE(view.banner_visible);
    EXPECT_EQ(std::count(view.calls.begin(), view.calls.end(), "banner:show"), 1);  // flagged and alerted once
    EXPECT_EQ(job().job_data["disqualified"], true);  // the record the delivery and the reports carry
    EXPECT_EQ(job().job_data["max_speed"], 120.0);
    EXPECT_EQ(view.banner_title, "⛔ LIMITĂ DEPĂȘITĂ (>95 KM/H):");
    EXPECT_TRUE(view.called("badge:⛔ INVALIDATĂ (>95 KM/H)"));
    EXPECT_DOUBLE_EQ(job().max_speed_reached, 120.0);
}

// Speeds are rounded to one decimal before they are compared: 30.04 becomes 30.0 and 50.06 becomes
// 50.1. The 40 and the second 50.06 do not raise the maximum, so there are two saves for four
// passes.
TEST_F(Listener, MaximumSpeedSavesTheSessionWhenItRises) {
    engine();
    reader->snapshot = parked();
    for (double kmh : {30.04, 50.06, 40.0, 50.06}) {
        reader->snapshot.speed = kmh / 3.6;
        pass();
    }
    EXPECT_DOUBLE_EQ(job().max_speed_reached, 50.1);
    EXPECT_EQ(rec.saves, 2);
}

TEST_F(Listener, LiveRefreshCarriesTheSampleInOrder) {
    // A session of 100 hours, 2 minutes and 3 seconds. The hours run on past 24 instead of
    // starting again.
    state.shift_start_time = std::optional<double>(clock.now() - (100 * 3600 + 2 * 60 + 3));
    engine();
    auto s = parked();
    // -10 m/s is shown as 36 km/h, without its sign. The gear's letter comes from the gear number,
    // so it reads D12 even though the speed is negative.
    s.speed = -10.0;
    s.gear = 12;
    s.fuel = 321.0;
    // A tank size of zero is replaced by 1000, so the fuel level has a usable full value to be
    // compared with.
    s.fuelCapacity = 0.0;
    s.cargoDamage = 0.5;
    s.engineRpm = 1500.0;
    s.wearEngine = 0.01;
    s.wearTransmission = 0.02;
    s.wearCabin = 0.03;
    s.wearChassis = 0.04;
    s.wearWheels = 0.05;
    s.wearTrailer = 0.06;
    s.truckOdometer = 777.0;
    reader->snapshot = s;
    pass();
    ASSERT_EQ(rec.live.size(), 1u);
    const auto& l = rec.live[0];
    EXPECT_DOUBLE_EQ(l.speed, 36.0);
    EXPECT_EQ(l.gear, "D12");
    EXPECT_DOUBLE_EQ(l.fuel, 321.0);
    EXPECT_DOUBLE_EQ(l.fuel_cap, 1000.0);
    EXPECT_DOUBLE_EQ(l.damage, 50.0);
    EXPECT_DOUBLE_EQ(l.rpm, 1500.0);
    EXPECT_DOUBLE_EQ(l.wear_engine, 1.0);
    EXPECT_DOUBLE_EQ(l.wear_trailer, 6.0);
    EXPECT_DOUBLE_EQ(state.last_odometer, 777.0);
    EXPECT_EQ(state.current_truck_name.get(), "Volvo FH16");
    EXPECT_EQ(view.shift_timer, "⏱️ Timp Sesiune de Conducere: 100:02:03");
}

// The position is stored before the other values are judged, so a bad speed or fuel value ends the
// pass with the new position already kept but without a refresh. A bad coordinate does the
// reverse: the old position stays and the refresh takes place.
TEST_F(Listener, BadValuesEndThePassAndTheNextOneGoesOn) {
    engine();
    auto good = parked(5000.0, 5000.0);
    reader->snapshot = good;
    pass();
    struct Case {
        const char* what;
        void (*spoil)(TelemetrySnapshot&);
        bool position_stored;
        bool refreshed;
    } cases[] = {
        {"NaN speed", [](TelemetrySnapshot& s) { s.speed = std::nan(""); }, true, false},
        {"infinite fuel", [](TelemetrySnapshot& s) { s.fuel = INFINITY; }, true, false},
        {"NaN odometer", [](TelemetrySnapshot& s) { s.truckOdometer = std::nan(""); }, true, false},
        {"NaN route distance", [](TelemetrySnapshot& s) { s.routeDistance = std::nan(""); }, true, false},
        {"NaN delivered km", [](TelemetrySnapshot& s) { s.jobDeliveredDistanceKm = std::nan(""); }, true, false},
        // A bad position only keeps the old one; the pass goes on.
        {"NaN coordinate", [](TelemetrySnapshot& s) { s.coordinateX = std::nan(""); }, false, true},
    };
    for (const auto& c : cases) {
        const auto live_before = rec.live.size();
        auto bad = parked(6000.0, 6000.0);
        c.spoil(bad);
        reader->snapshot = bad;
        // A pass that ends early still returns the normal 0.08, so the loop keeps its pace instead
        // of falling back to waiting.
        EXPECT_EQ(pass(), 0.08) << c.what;
        EXPECT_EQ(rec.live.size(), live_before + (c.refreshed ? 1 : 0)) << c.what;
        EXPECT_EQ(state.pos_x.get() == 6000.0, c.position_stored) << c.what;
        reader->snapshot = good;
        pass();
        EXPECT_EQ(rec.live.size(), live_before + (c.refreshed ? 2 : 1)) << c.what;
    }
    // Absurd but finite values are judged, not crashed on.
    auto absurd = hauling();
    absurd.speed = 1e9;
    absurd.fuel = -50.0;
    // The lowest 64-bit value has no positive counterpart in its own type, so simply negating it
    // would overflow. The text must still show its full size after the R.
    absurd.gear = std::numeric_limits<std::int64_t>::min();
    absurd.jobIncome = 1e300;
    reader->snapshot = absurd;
    passes(2);
    EXPECT_EQ(rec.live.back().gear, "R9223372036854775808");
    EXPECT_TRUE(job().has_active_job);
}

TEST_F(Listener, KeysCountOnlyWithAJobAndTheGameInFront) {
    engine();
    // These two codes are the Ctrl + F9 named in the log line below. They stay down for the whole
    // test, so what changes is just the job and the window in front.
    keys_down = {162, 120};
    reader->snapshot = parked();
    pass();
    pass();
    EXPECT_FALSE(job().has_active_job);
    reader->snapshot = hauling();
    foreground = false;
    // The job starts on the second of these passes although the keys are down, because the game is
    // not in front. One pass with it in front is then enough to cancel.
    pass();
    pass();
    EXPECT_TRUE(job().has_active_job);
    foreground = true;
    pass();
    EXPECT_FALSE(job().has_active_job);
    EXPECT_TRUE(job().is_teleport_cancelled);
    EXPECT_EQ(count_logs("🚨 CURSĂ ANULATĂ: A fost detectată o tentativă de teleportare / utilizare a consolei "
                         "(Combinație de taste Ctrl + F9)! Cursa curentă (Berlin (Posped) ➔ Praha (Tradeaux)) a fost "
                         "invalidată și anulată automat. NU a fost transmisă pe site."),
              1);
}

TEST_F(Listener, ConsoleKeyIsRememberedWhileAJobRuns) {
    engine();
    reader->snapshot = hauling();
    passes(2);
    // The window in front is asked only when a watched key is down, not on every pass.
    passes(10);
    EXPECT_EQ(foreground_asked, 0);
    keys_down = {192};
    pass();
    EXPECT_EQ(foreground_asked, 1);
    // The time is noted during the pass, and the clock moves 0.08 s after it. The key alone does
    // not cancel the job; it makes a later jump count at a shorter distance.
    EXPECT_DOUBLE_EQ(state._console_opened_time, clock.monotonic() - 0.08);
    EXPECT_TRUE(job().has_active_job);
}

// A more precise waiting line (a game under Proton missing a plugin file) replaces the usual
// one; the line falls back to the usual one once the detail is gone.
TEST_F(Listener, WaitingLineTakesTheDetailOfTheGameDetection) {
    std::string detail = "ETS2 rulează sub Proton. Lipsește pluginul scs-telemetry.dll din folderul plugins al jocului...";
    // The hook reads the string by reference, so clearing it further down changes what the next
    // pass gets without setting the hook again.
    hooks.telemetry_waiting_detail = [&detail] { return detail; };
    engine();
    reader->init_ok = false;
    EXPECT_EQ(pass(), 1.0);
    EXPECT_EQ(view.route.text, detail);
    EXPECT_EQ(view.route.color, "#00f0ff");
    detail.clear();
    pass();
    EXPECT_EQ(view.route.text, "ETS2 rulează. Așteptare încărcare profil de joc...");
}

// Where the block was found goes to the event log when it changes, not at every reconnect.
TEST_F(Listener, WhereTheBlockWasFoundIsLoggedOnce) {
    using Place = platform::TelemetryBlockSource::Place;
    engine();
    reader->snapshot = parked();
    reader->source.place = Place::game_sandbox;
    reader->source.game_pid = 4242;
    // One pass to find the block lost and one to connect again, which is what a reconnect takes.
    const auto reconnect = [&] {
        reader->lost = true;
        pass();
        reader->lost = false;
        pass();
    };
    pass();
    reconnect();
    EXPECT_EQ(reader->inits, 2);
    EXPECT_EQ(count_logs(block_in_sandbox_log(4242)), 1);
    EXPECT_EQ(block_in_sandbox_log(4242),
              "🎮 Telemetrie: blocul jocului citit din sandboxul jocului (procesul 4242), fără override Flatpak.");
    // Another place counts as a change and is logged once, although two reconnects follow. The
    // earlier sandbox line must not be written again.
    reader->source = {Place::host, 0, 0};
    reconnect();
    reconnect();
    EXPECT_EQ(count_logs(BLOCK_ON_HOST_LOG), 1);
    EXPECT_EQ(count_logs(block_in_sandbox_log(4242)), 1);
}

}  // namespace
}  // namespace calvora::test
