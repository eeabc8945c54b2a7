// Job lifecycle through the listener: start, continuation, delivery, abandonment, teleports.
#include "tracking_fixture.h"

namespace calvora::test {
namespace {

using Jobs = TrackingFixture;

// The job gone from the game and the trailer left behind: no hauling, nothing delivered.
TelemetrySnapshot unhitched() {
    // wiped() takes the job out of the sample but leaves the trailer attached, which the delivery
    // test below relies on. The trailer is therefore detached here by hand, so that neither a job
    // nor a hitched trailer is left to count as hauling.
    auto s = wiped(hauling());
    s.trailer[0].attached = false;
    return s;
}

// A route has to be seen on two samples before a job starts, so two passes are the shortest way to
// a running job, here and in the tests that follow. The test then reads the same start in three
// places: the stored job, the dashboard and the log.
TEST_F(Jobs, JobStartFillsTheRecordAndTheDashboard) {
    engine();
    reader->snapshot = hauling();
    // The sample's speed is in metres per second, so 20.0 / 3.6 is 20 km/h. As it is above zero,
    // the 0.0 expected for the maximum speed shows that the start resets that value.
    reader->snapshot.speed = 20.0 / 3.6;
    passes(2);
    const auto j = job();
    ASSERT_TRUE(j.has_active_job);
    EXPECT_EQ(j.current_job_route_key, "berlin_posped_praha_tradeaux_lemn");
    // The signature is the route key followed by the wall clock at the start, in whole seconds.
    // The same route started at another time gets another signature while its route key stays the
    // same.
    EXPECT_EQ(j.current_job_sig, "berlin_posped_praha_tradeaux_lemn_1700000000");
    const nlohmann::ordered_json expected = {
        {"origin", "Berlin (Posped)"}, {"destination", "Praha (Tradeaux)"}, {"origin_city", "Berlin"},
        {"origin_company", "Posped"}, {"destination_city", "Praha"}, {"destination_company", "Tradeaux"},
        {"cargo", "Lemn"}, {"market", "Piața Mărfurilor (Cargo Market)"}, {"distance", 352.0},
        {"earnings", 12400.0}, {"truck", "Volvo FH16"}, {"damage", 2.0},
        {"max_speed", 0.0},  // on_job_started has run after the listener's 20.0
        {"disqualified", false}, {"completed", false}};
    EXPECT_EQ(j.job_data, expected);
    // The kilometres left are kept apart from the record's distance: 351 here against 352 in the
    // record.
    EXPECT_DOUBLE_EQ(j.remaining_route_km, 351.0);
    EXPECT_DOUBLE_EQ(j.max_speed_reached, 0.0);
    EXPECT_EQ(view.route.text, "📍 Berlin (Posped)  ➔  🏁 Praha (Tradeaux)");
    EXPECT_EQ(view.cargo.text, "Marfă: Lemn  |  Distanță: 352 km  |  Recompensă: €12,400");
    EXPECT_EQ(view.badge, (std::vector<std::string>{"Piața Mărfurilor (Cargo Market)", "#212836", "#f59e0b"}));
    // A running job starts with the bar at 0.15, not at zero; the abandonment test expects 0.0
    // once the job is dropped.
    EXPECT_DOUBLE_EQ(view.progress, 0.15);
    EXPECT_EQ(view.max_speed, (std::vector<std::string>{"0.0 KM/H", "#ffffff"}));
    EXPECT_FALSE(view.banner_visible);
    EXPECT_EQ(count_logs("📦 Cursă nouă detectată: Berlin (Posped) ➔ Praha (Tradeaux) | Marfă: Lemn (352 km) | "
                         "Monitorizare resetată."),
              1);
    EXPECT_GE(rec.saves, 2);  // by the listener and by on_job_started
    pass();
    EXPECT_EQ(job().current_job_sig, j.current_job_sig);  // same job on later samples
}

// With 100 km planned and 120040 m of route, the route wins and is rounded to 120. With neither
// figure the job counts as 20 km. Without an income the earnings come to 35 per km, so 20 km give
// 700 and 45 km give 1575; 5 km would give 175, but 250 is expected as the floor. A given income,
// 9000, is taken as it is.
TEST_F(Jobs, FinalDistanceAndIncomeRules) {
    struct Case {
        double planned, route_m, income;
        double distance, earnings, remaining;
    } cases[] = {
        {0, 0, 0, 20.0, 700.0, 20.0},
        {5, 0, 0, 5.0, 250.0, 5.0},
        {100, 120040, 0, 120.0, 4200.0, 120.0},
        {300, 0, 9000, 300.0, 9000.0, 300.0},
        {0, 45000, 0, 45.0, 1575.0, 45.0},
    };
    int i = 0;
    engine();
    for (const auto& c : cases) {
        Route r;
        r.cargo = "Cargo " + std::to_string(i++);  // a new route each time
        auto s = hauling(r);
        s.plannedDistanceKm = c.planned;
        s.routeDistance = c.route_m;
        s.jobIncome = c.income;
        reader->snapshot = s;
        // The previous job is still active when these samples arrive, so from the second case on
        // the two passes both replace the old job and start the new one.
        passes(2);
        const auto j = job();
        EXPECT_DOUBLE_EQ(j.job_data["distance"].get<double>(), c.distance) << c.planned << "/" << c.route_m;
        EXPECT_DOUBLE_EQ(j.job_data["earnings"].get<double>(), c.earnings) << c.planned << "/" << c.route_m;
        EXPECT_DOUBLE_EQ(j.remaining_route_km, c.remaining) << c.planned << "/" << c.route_m;
    }
    // Five routes in a row make four changes. A replaced job without signs of a delivery is
    // dropped with this warning and is not submitted.
    EXPECT_EQ(count_logs("⚠️ Cursa anterioară a fost schimbată fără finalizare."), 4);
    EXPECT_EQ(rec.submits, 0);
}

// These helpers need no engine. In this table the on-job flag changes the label just for the empty
// market; a known market name gets its label from the name.
TEST_F(Jobs, MarketLabelsAndDisplayPlaces) {
    struct M {
        const char* raw;
        bool on_job;
        const char* label;
    } markets[] = {{"quick_job", true, "Cursă Rapidă (Quick Job)"},
                   {"cargo_market", false, "Piața Mărfurilor (Cargo Market)"},
                   {"freight_market", true, "Piața de Mărfuri (Freight Market)"},
                   {"external_contracts", true, "World of Trucks (WoT)"},
                   {"wotr", true, "World of Trucks (WoT)"},
                   {"", false, "Cursă Rapidă"},
                   {"", true, "Piața Mărfurilor"}};
    for (const auto& m : markets) EXPECT_EQ(market_label(m.raw, m.on_job), m.label) << m.raw;
    // The company is added in brackets unless the place already contains it, and letter case does
    // not count: "constanța" is found in "Constanța Port", while "BRAȘOV Trans" is longer than
    // "Brașov" and is added. The third argument is used when both names are empty.
    EXPECT_EQ(display_place("Port Constanța", "Constanța", "Plecare"), "Port Constanța");
    EXPECT_EQ(display_place("Brașov", "BRAȘOV Trans", "Plecare"), "Brașov (BRAȘOV Trans)");
    EXPECT_EQ(display_place("Constanța Port", "constanța", "Plecare"), "Constanța Port");
    EXPECT_EQ(display_place("", "Posped", "Plecare"), "Posped");
    EXPECT_EQ(display_place("", "", "Destinație"), "Destinație");
    // The fraction is cut off, not rounded: 1234567.9 stays at 1,234,567. The minus sign is not
    // counted as a digit when the commas are placed, so -1000 does not become "-,1000" or lose its
    // comma.
    EXPECT_EQ(group_thousands(1234567.9), "1,234,567");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(-1000), "-1,000");
}

// The plugin's delivery: the flag flips with the job still in the block, then the job is
// wiped, then the delivery's figures come; the game ends the job a moment later and the
// driver's own trailer stays attached.
TEST_F(Jobs, DeliveryIsSubmittedOnceTheGameEndsTheJob) {
    engine();
    auto s = hauling();
    s.jobDeliveredRevenue = 9000;  // an earlier delivery's figures, kept by the plugin
    s.jobDeliveredDistanceKm = 120.0;
    reader->snapshot = s;
    // The job starts with the earlier figures, 9000 and 120.0, already in the sample. They are the
    // values that later figures are compared with; a delivery shows itself by a change from them,
    // not by being above zero.
    passes(2);
    // The road values differ from the delivery's figures further down, so the submitted record
    // shows which source won: 3.45 % damage here against 4.12 % there. The 80 km/h has no
    // counterpart in the delivery and must survive as the record's maximum speed.
    s.cargoDamage = 0.0345;
    s.speed = 80.0 / 3.6;
    reader->snapshot = s;
    passes(5);
    s.speed = 0.0;
    s.jobDelivered = true;
    reader->snapshot = s;
    pass();
    auto d = wiped(s);
    d.jobDelivered = false;  // events show once
    reader->snapshot = d;
    // During this pass the job is already wiped but the revenue is still the old 9000. A
    // submission made here would carry the earlier delivery's figures, and the zero count of
    // submissions checked below covers this pass too.
    pass();
    d.jobDeliveredRevenue = 12850;
    d.jobDeliveredEarnedXp = 704;
    d.jobDeliveredDistanceKm = 355.0;
    d.jobDeliveredDeliveryTime = 410;
    d.jobDeliveredCargoDamage = 0.0412;
    d.onJob = true;  // the game has not ended the job yet
    reader->snapshot = d;
    pass();
    // The new figures are in, yet the job is held for as long as the game still reports it as
    // running. The next sample differs just in onJob, which shows that this is what the submission
    // waits for.
    EXPECT_TRUE(job().has_active_job);
    EXPECT_EQ(rec.submits, 0);
    d.onJob = false;
    reader->snapshot = d;  // trailer still attached
    pass();
    const auto j = job();
    EXPECT_FALSE(j.has_active_job);
    // On delivery the signature leaves the current job and goes into the submitted set. That set
    // is what stops the same job from being handed over a second time.
    EXPECT_TRUE(j.current_job_sig.empty());
    EXPECT_EQ(j.submitted_job_sigs.size(), 1u);
    ASSERT_EQ(rec.submits, 1);
    // The submission carries the delivered job's own signature (the backend drops duplicates by it).
    EXPECT_EQ(rec.submitted_sigs, std::vector<std::string>{*j.submitted_job_sigs.begin()});
    const auto& r = rec.submitted_records[0];
    // The delivery's figures replace those stored at the start: 355 km for the planned 352, and
    // 12850 for the offered 12400.
    EXPECT_DOUBLE_EQ(r["distance"].get<double>(), 355.0);
    EXPECT_DOUBLE_EQ(r["earnings"].get<double>(), 12850.0);
    EXPECT_DOUBLE_EQ(r["damage"].get<double>(), 4.1);  // the delivery's own damage, not the wiped 0
    EXPECT_DOUBLE_EQ(r["max_speed"].get<double>(), 80.0);
    EXPECT_EQ(r["disqualified"], false);
    EXPECT_EQ(rec.clears, 1);
    // The job is kept where it waits for the backend before the session file forgets it.
    EXPECT_EQ(rec.effects, (std::vector<std::string>{"keep:" + rec.submitted_sigs[0], "clear"}));
    // A hundred passes go well beyond the 60 after which a vanished job is dropped, so a late
    // second submission or an abandonment of the delivered job would show up here.
    passes(100);
    EXPECT_EQ(rec.submits, 1);
    EXPECT_EQ(count_logs("⚠️ Cursă abandonată"), 0);
}

// A job restored at start that the game delivered while the tracker was closed, the next job
// already loaded: the restored one is handed over with its own figures and the driver is told so
// (log and message); the next job then starts as a new job, not as a route change.
TEST_F(Jobs, ARestoredJobDeliveredMeanwhileIsCreditedAndTheDriverTold) {
    // The time at the end of this signature is earlier than the one the start test gets from the
    // clock. A job started during the test therefore cannot end up with the same signature.
    const std::string sig = "berlin_posped_praha_tradeaux_lemn_1699990000";
    {
        // The state a restored session leaves is written by hand before the engine is first used:
        // an active job, the marks taken at its start and the pending restore check. Writes to the
        // job are made under job_lock, as the listener works on the same fields.
        std::lock_guard l(state.job_lock);
        auto& f = state.job;
        f.has_active_job = true;
        f.current_job_route_key = "berlin_posped_praha_tradeaux_lemn";
        f.current_job_sig = sig;
        f.job_data = {{"origin", "Berlin (Posped)"}, {"destination", "Praha (Tradeaux)"}, {"cargo", "Lemn"},
                      {"distance", 352.0}, {"earnings", 12400.0}};
        f._start_marks = shared::JobStartMarks{{9000, 500, 120, 300}, 0, 0, 0, false, false};
        f._restore_check = true;
        f._job_start_time = clock.monotonic() - 600.0;
    }
    engine();
    // The destination differs from the restored job's, so the route key does too. Without the
    // restore check the first samples would look like a driver who switched routes, and the
    // delivered job would be dropped without credit.
    auto s = hauling(Route{.city_dst = "Dresden"});
    s.jobDeliveredToggle = true;  // flipped by the delivery, with its figures
    // The cancel toggle stays as it was at the start. The delivered toggle and the revenue are
    // what changed, and together they tell a delivery from a cancellation.
    s.jobCancelledToggle = false;
    s.jobDeliveredRevenue = 12850;
    reader->snapshot = s;
    // Five passes leave room for both steps: first the restored job is handed over, then the
    // Dresden route is seen on two samples and starts.
    passes(5);
    ASSERT_EQ(rec.submitted_sigs, std::vector<std::string>{sig});
    EXPECT_DOUBLE_EQ(rec.submitted_records[0]["earnings"].get<double>(), 12850.0);
    // The order matters: the job is first put where it waits for the backend and then cleared from
    // the session, so that stopping between the two steps does not lose it.
    EXPECT_EQ(rec.effects, (std::vector<std::string>{"keep:" + sig, "clear"}));
    EXPECT_EQ(count_logs("📦 Cursa restaurată (Berlin (Posped) ➔ Praha (Tradeaux)) a fost livrată în joc cât timp "
                         "tracker-ul era închis. Se trimite pe server cu cifrele livrării."),
              1);
    ASSERT_EQ(prompt.infos.size(), 1u);
    EXPECT_EQ(prompt.infos[0].first, "Cursă Livrată");
    EXPECT_EQ(prompt.infos[0].second,
              "📦 CURSĂ LIVRATĂ CÂT TIMP TRACKER-UL ERA ÎNCHIS\n\nTraseu: Berlin (Posped) ➔ Praha (Tradeaux)\nMarfă: Lemn\n\n"
              "Jocul a înregistrat livrarea acestei curse. Cursa este trimisă pe server cu cifrele livrării.");
    EXPECT_EQ(count_logs("⚠️ Cursa anterioară a fost schimbată"), 0);
    // count_logs accepts a part of a line: the full start message goes on with the cargo and the
    // distance, as the first test shows.
    EXPECT_EQ(count_logs("📦 Cursă nouă detectată: Berlin (Posped) ➔ Dresden (Tradeaux)"), 1);
    EXPECT_TRUE(job().has_active_job);
    EXPECT_NE(job().current_job_sig, sig);
}

// Cancelled in the game: the plugin flips "finished" too, and the job must never reach the
// backend as a delivery.
TEST_F(Jobs, ACancelledJobIsNeverSubmitted) {
    engine();
    auto s = hauling();
    reader->snapshot = s;
    passes(10);
    // Both flags are raised together, so an engine that took "finished" alone for a delivery would
    // submit this job. The cancel flag has to win.
    s.jobCancelled = true;
    s.jobFinished = true;
    reader->snapshot = s;
    pass();
    auto w = wiped(s);
    // The flags are gone again on the next sample, as events show once. The engine has to remember
    // the cancellation it saw one pass earlier; the penalty that now appears points the same way.
    w.jobCancelled = w.jobFinished = false;
    w.jobCancelledPenalty = 6300;
    reader->snapshot = w;
    pass();
    // One pass with the flags and one with the wiped job are enough. A cancellation does not wait
    // for the 60 passes that a job vanishing without a flag is given.
    EXPECT_FALSE(job().has_active_job);
    EXPECT_EQ(view.route.text, "⚠️ Cursă abandonată în joc. Așteptare misiune nouă...");
    EXPECT_EQ(count_logs("⚠️ Cursă abandonată/anulată în joc! Cursa NU a fost trimisă pe site."), 1);
    w.onJob = false;
    reader->snapshot = w;
    passes(100);
    EXPECT_EQ(rec.submits, 0);
    EXPECT_GE(rec.clears, 1);
}

// No delivered flag is raised in any row. A delivery is read from the revenue alone: it must
// differ from its value at the start, with neither a penalty nor a cancel flag. Going from 4000 to
// 5100 counts, while 4000 staying 4000 does not.
TEST_F(Jobs, DeliveryInferredWithoutFlagsNeedsFreshFigures) {
    struct Case {
        const char* what;
        std::int64_t revenue_at_start, revenue_after, penalty;
        bool cancelled_flag;
        bool delivered;
    } cases[] = {
        {"fresh revenue", 0, 5100, 0, false, true},
        {"changed revenue", 4000, 5100, 0, false, true},
        // Figures of an earlier delivery, unchanged: the job vanished (a save was loaded).
        {"stale figures", 4000, 4000, 0, false, false},
        {"with a penalty", 0, 5100, 900, false, false},
        {"cancel flag", 0, 5100, 0, true, false},
    };
    for (const auto& c : cases) {
        state.job.submitted_job_sigs.clear();
        Route r;
        // The case's name serves as the cargo, so each row has its own route key and is not taken
        // for the route dropped in the row before.
        r.cargo = c.what;
        auto s = hauling(r);
        s.jobDeliveredRevenue = c.revenue_at_start;
        engine();
        reader->snapshot = s;
        passes(2);
        ASSERT_TRUE(job().has_active_job) << c.what;
        // Submissions add up over the rows, so the row is judged by the difference, not by the
        // total.
        const int before = rec.submits;
        auto d = wiped(s);
        d.trailer[0].attached = false;
        d.jobDeliveredRevenue = c.revenue_after;
        d.jobCancelledPenalty = c.penalty;
        d.jobCancelled = c.cancelled_flag;
        reader->snapshot = d;
        pass();
        EXPECT_EQ(rec.submits - before, c.delivered ? 1 : 0) << c.what;
        // Not delivered: dropped as abandoned after 60 passes.
        passes(60);
        EXPECT_FALSE(job().has_active_job) << c.what;
        // Three seconds are longer than the 2.5 s for which a dropped route stays blocked.
        clock.advance(3.0);
    }
}

TEST_F(Jobs, ASubmittedSignatureIsNeverSubmittedAgain) {
    engine();
    reader->snapshot = hauling();
    passes(2);
    const auto sig = job().current_job_sig;
    {
        std::lock_guard l(state.job_lock);
        // The signature is put into the set by hand, as if the running job had already been handed
        // over. The delivery below is otherwise a valid one.
        state.job.submitted_job_sigs.insert(sig);
    }
    auto d = wiped(hauling());
    d.jobDelivered = true;
    d.trailer[0].attached = false;
    reader->snapshot = d;
    // The delivered flag stays raised here, and the job is neither submitted nor dropped, although
    // 100 passes exceed the 60 of an abandonment.
    passes(100);
    EXPECT_EQ(rec.submits, 0);
    EXPECT_TRUE(job().has_active_job);  // until another route replaces it
    Route other;
    other.city_dst = "Wien";
    reader->snapshot = hauling(other);
    passes(2);
    EXPECT_NE(job().current_job_sig, sig);
}

// The count must run without a break. The test feeds 59 passes without the job, one paused pass,
// then 59 more: 118 in total, yet the job is still active. The next one is the 60th in a row and
// ends it.
TEST_F(Jobs, AbandonmentAfterSixtyMissingPassesAndPauseResetsTheCount) {
    engine();
    reader->snapshot = hauling();
    passes(2);
    const auto gone = unhitched();
    reader->snapshot = gone;
    passes(59);
    auto paused = gone;
    paused.paused = true;
    reader->snapshot = paused;
    pass();
    EXPECT_EQ(job()._abandon_ticks, 0);
    reader->snapshot = gone;
    passes(59);
    EXPECT_TRUE(job().has_active_job);
    pass();
    const auto j = job();
    EXPECT_FALSE(j.has_active_job);
    // In spite of its name the field holds the route key, without the time at the end. The block
    // can then recognise the same route even though a new start would give it a new signature.
    EXPECT_EQ(j.last_cancelled_sig, "berlin_posped_praha_tradeaux_lemn");
    // The record is cut down to these two fields, so nothing of the dropped job's route, cargo or
    // earnings can slip into the next one.
    EXPECT_EQ(j.job_data, (nlohmann::ordered_json{{"disqualified", false}, {"max_speed", 0.0}}));
    EXPECT_EQ(view.route.text, "⚠️ Cursă abandonată în joc. Așteptare misiune nouă...");
    EXPECT_EQ(view.cargo.text, "Cursa a fost anulată. NU a fost transmisă pe server.");
    EXPECT_EQ(view.badge, (std::vector<std::string>{"Cursă Abandonată", "#450a0a", "#ef4444"}));
    EXPECT_DOUBLE_EQ(view.progress, 0.0);
    EXPECT_EQ(count_logs("⚠️ Cursă abandonată/anulată în joc! Cursa NU a fost trimisă pe site."), 1);
    EXPECT_EQ(rec.clears, 1);
    EXPECT_EQ(rec.submits, 0);
}

TEST_F(Jobs, TheAbandonedRouteIsBlockedForTwoAndAHalfSeconds) {
    engine();
    reader->snapshot = hauling();
    passes(2);
    const auto first_sig = job().current_job_sig;
    reader->snapshot = unhitched();
    passes(60);
    ASSERT_FALSE(job().has_active_job);
    // Moving the wall clock by 100 s does not release the block: the route is still held after 2.4
    // s of passes. The hold is therefore not measured by the wall clock.
    clock.set_wall(clock.now() + 100);  // so a new signature differs
    reader->snapshot = hauling();
    passes_for(2.4);
    EXPECT_FALSE(job().has_active_job);
    // Together that makes 2.7 s, and the start needs the 2.5 s of the block plus two samples 0.08
    // s apart, about 2.66 s.
    passes_for(0.3);  // released after 2.5 s, then two samples of the route
    EXPECT_TRUE(job().has_active_job);
    EXPECT_NE(job().current_job_sig, first_sig);
}

TEST_F(Jobs, AnotherRouteReleasesTheBlockAtOnce) {
    engine();
    reader->snapshot = hauling();
    passes(2);
    reader->snapshot = unhitched();
    passes(60);
    Route other;
    other.cargo = "Oțel";
    reader->snapshot = hauling(other);
    // The block concerns just the route that was dropped. A different cargo gives another route
    // key, so the usual two samples are enough and the stored key is emptied.
    passes(2);
    EXPECT_TRUE(job().has_active_job);
    EXPECT_TRUE(job().last_cancelled_sig.empty());
}

// Drives a job for 16 s, then moves the truck by `jump` metres after `dt` seconds.
class JumpTest : public TrackingFixture {
protected:
    void drive_then_jump(double jump, double dt, const std::function<void(TelemetrySnapshot&)>& tweak = {}) {
        engine();
        reader->snapshot = hauling({}, 1000.0, 2000.0);
        // Sixteen seconds bring the job past its first 15, in which jumps are not judged. With a
        // shorter drive the cases without a teleport would pass for the wrong reason.
        passes_for(16.0);
        ASSERT_TRUE(job().has_active_job);
        // The pass before this has already moved the clock by 0.08 s, so taking that off puts the
        // two samples exactly dt seconds apart.
        clock.advance(dt - 0.08);
        auto s = hauling({}, 1000.0 + jump, 2000.0);
        // The tweak runs after the position is set, so it can change any field of the sample that
        // makes the jump.
        if (tweak) tweak(s);
        reader->snapshot = s;
        pass();
    }
};

// Distance, speed and the gap between samples count together. 150 m in 1 s is 540 km/h and passes
// unless the console was used shortly before; 300 m in 1 s is 1080 km/h and cancels the job, while
// 300 m in 4 s is 270 km/h and does not. 2000 m in 5 s would be 1440 km/h, yet it passes because
// the samples lie too far apart.
TEST_F(JumpTest, TeleportRules) {
    struct Case {
        const char* what;
        bool console;
        double jump, dt;
        const char* reason;  // empty: no teleport
    } cases[] = {
        {"150 m in 1 s", false, 150, 1.0, ""},
        {"150 m in 1 s after the console", true, 150, 1.0, "Salt coordonate 150m după accesare consolă"},
        {"300 m in 1 s", false, 300, 1.0, "Salt instantaneu de coordonate 300m (1080 km/h)"},
        {"300 m in 4 s", false, 300, 4.0, ""},
        {"2000 m in 5 s", false, 2000, 5.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard l(state.job_lock);
            // A cancelled job leaves its marks in the state, so the fields are reset before the
            // next row; the console time is set to zero for the same reason.
            state.job = shared::JobFields{};
        }
        state._console_opened_time = 0.0;
        rec.logs.clear();
        clock.advance(10.0);
        drive_then_jump(c.jump, c.dt);
        if (c.console) {
            // Console seen 10 s before the jump: rerun the jump with it.
            state._console_opened_time = clock.monotonic() - 10.0;
            clock.advance(1.0 - 0.08);
            // The first jump, made without the console, left the job running at 1150. This one
            // goes on to 1300, again 150 m in 1 s, so the console time is the one thing that has
            // changed.
            reader->snapshot = hauling({}, 1000.0 + 2 * c.jump, 2000.0);
            pass();
        }
        const std::string reason = c.reason;
        EXPECT_EQ(job().has_active_job, reason.empty());
        if (!reason.empty()) {
            EXPECT_TRUE(job().is_teleport_cancelled);
            EXPECT_EQ(view.banner_text, "A fost detectată o tentativă de teleportare/consolă (" + reason +
                                            "). Cursa curentă a fost invalidată și anulată automat.");
        }
    }
}

// 5000 m in 1 s is far above what cancels a job in the test before. Each tweak is a reason for the
// position to move without driving, or for the sample not to be judged.
TEST_F(JumpTest, NoJumpTestInTheseCases) {
    struct Case {
        const char* what;
        std::function<void(TelemetrySnapshot&)> tweak;
    } cases[] = {
        {"ferry", [](TelemetrySnapshot& s) { s.ferry = true; }},
        {"ferry fare", [](TelemetrySnapshot& s) { s.ferryPayAmount = 120; }},
        {"train", [](TelemetrySnapshot& s) { s.train = true; }},
        {"game clock jump", [](TelemetrySnapshot& s) { s.time_abs = 600 + 16; }},
        {"paused", [](TelemetrySnapshot& s) { s.paused = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard l(state.job_lock);
            state.job = shared::JobFields{};
        }
        clock.advance(10.0);
        drive_then_jump(5000, 1.0, c.tweak);
        EXPECT_TRUE(job().has_active_job);
    }
}

TEST_F(Jobs, NoJumpTestInTheFirstFifteenSeconds) {
    engine();
    reader->snapshot = hauling({}, 1000.0, 2000.0);
    passes_for(14.0);
    // The jump is read 14.92 s after the first pass and 1 s after the previous sample. 3000 m in
    // that second would cancel an older job, so the job's age is what spares it.
    clock.advance(0.92);
    reader->snapshot = hauling({}, 4000.0, 2000.0);
    pass();
    EXPECT_TRUE(job().has_active_job);
}

TEST_F(Jobs, AfterATeleportTheRouteIsHeldThenStartsAfresh) {
    engine();
    reader->snapshot = hauling();
    reader->snapshot.speed = 120.0 / 3.6;  // disqualified on the way (the start clears the first alarm)
    // Warnings come about a second apart. The first one falls before the job starts on the second
    // pass, so it takes 1.1 s to reach a second one that marks the job itself.
    passes_for(1.1);
    ASSERT_TRUE(job().is_disqualified_for_speed);
    const auto sig = job().current_job_sig;
    // The handler is called directly, so no jump in the position is needed and the reason text is
    // free.
    engine().jobs().on_teleport_detected("test");
    EXPECT_EQ(view.route.text, "🚨 CURSĂ ANULATĂ: Tentativă de teleportare / consolă detectată!");
    EXPECT_EQ(view.route.color, "#ef4444");
    EXPECT_EQ(view.cargo.color, "#f87171");
    EXPECT_EQ(view.badge.at(0), "Teleport Detectat");
    EXPECT_EQ(view.banner_title, "🚨 TELEPORT / CONSOLĂ DETECTATĂ:");
    // The tones are played on a thread of their own; without the join the list could still be
    // empty or half filled.
    threads.join_all();
    EXPECT_EQ(rec.tones, (std::vector<std::pair<int, int>>{{1200, 250}, {800, 350}}));

    // Below the limit, so the restarted job is not disqualified again and its maximum of 50.0 can
    // be told from the earlier 120. The wall clock then moves on, which gives the restart another
    // signature.
    reader->snapshot.speed = 50.0 / 3.6;
    clock.set_wall(clock.now() + 60);
    const auto live_before = rec.live.size();
    passes_for(2.4);
    EXPECT_EQ(rec.live.size(), live_before);  // held: no refresh
    EXPECT_FALSE(job().has_active_job);
    passes_for(0.3);
    const auto j = job();
    EXPECT_TRUE(j.has_active_job);
    EXPECT_NE(j.current_job_sig, sig);
    EXPECT_FALSE(j.is_disqualified_for_speed);
    EXPECT_FALSE(j.is_teleport_cancelled);
    EXPECT_DOUBLE_EQ(j.max_speed_reached, 50.0);  // counted afresh, not the earlier 120
    EXPECT_FALSE(view.banner_visible);
    EXPECT_EQ(view.banner_title, "⛔ LIMITĂ DEPĂȘITĂ (>95 KM/H):");  // speed texts back
}

// Both handlers check the state before acting. A teleport without an active job and a start with
// an empty record must leave the dashboard, the saves and the session untouched.
TEST_F(Jobs, HandlersWithoutTheirPreconditionsChangeNothing) {
    engine();
    engine().jobs().on_teleport_detected("x");  // no job
    EXPECT_TRUE(view.calls.empty());
    EXPECT_EQ(rec.clears, 0);
    {
        std::lock_guard l(state.job_lock);
        state.job.job_data = nlohmann::ordered_json::object();  // cancelled before the start was shown
    }
    engine().jobs().on_job_started();
    EXPECT_TRUE(view.calls.empty());
    EXPECT_EQ(rec.saves, 0);
}

TEST_F(Jobs, SpeedAlertOffShowsTheRecordsMarket) {
    engine();
    engine().jobs().set_speed_disqualified_alert(true);
    EXPECT_TRUE(view.banner_visible);
    EXPECT_EQ(view.banner_text, "Viteza regulamentară a fost depășită. Această cursă este invalidată pentru clasament.");
    engine().jobs().set_speed_disqualified_alert(false);
    EXPECT_FALSE(view.banner_visible);
    // No job was started here, so the badge falls back to the short label, without the bracketed
    // name that a job from the cargo market gets.
    EXPECT_EQ(view.badge, (std::vector<std::string>{"Piața Mărfurilor", "#212836", "#f59e0b"}));
    // Both alerts write to the same banner, and the text tells which one is showing.
    engine().jobs().set_teleport_disqualified_alert(true);
    EXPECT_EQ(view.banner_text, "Cursa a fost anulată pentru tentativă de teleportare/consolă. NU a fost transmisă pe server.");
}

}  // namespace
}  // namespace calvora::test
