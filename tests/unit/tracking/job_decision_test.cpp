// The job decision alone, over sample sequences the way the game's plugin writes them: an event
// flips its flag and "finished", then the job is wiped, then the event's figures are written;
// the game later sends an empty job configuration; a vanished job keeps its stale values.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tracking/job_decision.h"

namespace calvora::test {
namespace {

using namespace tracker::tracking;
using shared::JobFields;
using shared::ordered_json;

// One sample's values, built up step by step like the plugin's block.
struct Block {
    // Travels apart from the rest: play() copies it into JobMoment::paused, and sample() leaves it
    // out.
    bool paused = false;
    bool on_job = false, cargo_loaded = false, trailer = false;
    std::string src = "Iași", dst = "Oradea", cargo = "Oțel";
    // The job's own figures differ from the earlier delivery's below (42000 against 9000, 480 km
    // against 300 km), so an expected record shows which set it was built from.
    double income = 42000, planned_km = 480, route_km = 470;
    double damage = 0.0;  // live cargo damage, per cent
    double speed_kmh = 70.0;
    double x = 5000.0, z = 7000.0;
    double game_time = 600;
    // Figures the plugin keeps from earlier events.
    double revenue = 9000, xp = 500, delivered_km = 300, delivered_min = 400, delivered_damage = 0.0;
    double penalty = 0, ferry_pay = 0;
    // A toggle holds its level until the next event of its kind, so two deliveries in a row leave
    // delivered_toggle where it began. The helpers flip finished_toggle as well, but sample() does
    // not pass it on.
    bool delivered_toggle = false, cancelled_toggle = false, finished_toggle = false;
    // The reader shows a toggle as an event in the first sample after it flips.
    bool delivered_event = false, cancelled_event = false, ferry_event = false;

    // Copies the block into a fresh JobSample on each call, so nothing carries over from one
    // sample to the next except what the block itself still holds.
    JobSample sample() const {
        JobSample s;
        s.position.cx = x;
        s.position.cy = 40.0;
        s.position.cz = z;
        s.drive.speed_kmh = speed_kmh;
        s.drive.damage = damage;
        s.drive.on_job = on_job;
        s.drive.is_cargo_loaded = cargo_loaded;
        s.job.trailer_attached = trailer;
        // An empty city leaves the company at its default too, so after wipe() the sample names
        // neither end of the route.
        if (!src.empty()) {
            s.names.city_src = src;
            s.names.comp_src = "Posped";
        }
        if (!dst.empty()) {
            s.names.city_dst = dst;
            s.names.comp_dst = "Tradeaux";
        }
        s.names.cargo = cargo;
        s.distances.income = income;
        s.distances.planned_km = planned_km;
        s.distances.route_dist_km = route_km;
        s.job.earned_revenue = revenue;
        s.job.earned_xp = xp;
        s.job.delivered_km = delivered_km;
        s.job.delivered_time = delivered_min;
        s.job.delivered_damage = delivered_damage;
        s.job.cancelled_penalty = penalty;
        s.job.ferry_pay = ferry_pay;
        s.job.job_delivered = delivered_event;
        s.job.job_cancelled = cancelled_event;
        s.job.job_finished = false;  // never read: it flips for every end of a job
        s.job.ferry = ferry_event;
        s.job.delivered_toggle = delivered_toggle;
        s.job.cancelled_toggle = cancelled_toggle;
        s.job.cur_game_time = game_time;
        return s;
    }
};

// A job under way, with flag, cargo and trailer all set. The 2.0 per cent is live damage and is
// separate from delivered_damage, which stays at 0 until figures() writes it.
Block hauling() {
    Block b;
    b.on_job = b.cargo_loaded = b.trailer = true;
    b.damage = 2.0;
    return b;
}
// Leaves on_job, trailer, route_km, the toggles and the earlier figures alone. A sequence that
// needs the job gone must also clear on_job, as empty_config() does, and trailer if the slot is to
// read empty.
void wipe(Block& b) {
    b.src = b.dst = b.cargo = "";
    b.income = b.planned_km = 0;
    b.damage = 0;
    b.cargo_loaded = false;
}

// The game's side of one sequence: every change is one more sample the tracker reads.
class Game {
public:
    explicit Game(Block start) : b(start) {}
    // The block as it stands now. A change to it reaches the decision only once hold() has copied
    // it into samples.
    Block b;
    std::vector<Block> samples;

    // Appends n copies of the block and only then clears the one-shot events, so an event set
    // before hold(3) would show in three samples. The flip helpers therefore hold for one sample.
    // The toggles are not cleared.
    Game& hold(int n = 1) {
        for (int i = 0; i < n; ++i) samples.push_back(b);
        b.delivered_event = b.cancelled_event = b.ferry_event = false;
        return *this;
    }
    // Moves in small steps, so driving alone never looks like a jump: drive(200) covers 400 m in
    // 200 x 0.08 = 16 s, which also takes a job past the 15 s named in the jump cases below.
    Game& drive(int n) {
        for (int i = 0; i < n; ++i) {
            b.x += 2.0;  // 25 m/s at 0.08 s a sample
            hold();
        }
        return *this;
    }
    // The flip sample still carries the job's names and income. The wipe belongs to a later
    // sample, so call wiped() after this to follow the plugin's order.
    Game& deliver_flip() {
        b.delivered_toggle = !b.delivered_toggle;
        b.finished_toggle = !b.finished_toggle;
        b.delivered_event = true;
        return hold();
    }
    Game& cancel_flip() {
        b.cancelled_toggle = !b.cancelled_toggle;
        b.finished_toggle = !b.finished_toggle;
        b.cancelled_event = true;
        return hold();
    }
    Game& wiped() {
        wipe(b);
        return hold();
    }
    // Experience and minutes move on with each call, so a delivery changes some figure even if its
    // revenue and distance equal the last ones. Damage comes in as a fraction and is stored in per
    // cent: 0.031 becomes 3.1.
    Game& figures(double revenue, double km, double damage_fraction) {
        b.revenue = revenue;
        b.xp += 100;
        b.delivered_km = km;
        b.delivered_min += 60;
        b.delivered_damage = damage_fraction * 100.0;
        return hold();
    }
    Game& penalty(double p) {
        b.penalty = p;
        return hold();
    }
    // Flips finished_toggle once, however many samples follow. The job flag then stays off until a
    // test sets it again.
    Game& empty_config(int n = 1) {
        b.on_job = false;
        b.finished_toggle = !b.finished_toggle;
        return hold(n);
    }
    // The change is applied once and then held for n samples; an event flag set inside it would
    // show in all n of them.
    Game& with(const std::function<void(Block&)>& change, int n = 1) {
        change(b);
        return hold(n);
    }
};

struct Played {
    std::vector<JobTransition> transitions;  // every transition other than None and Continue
    std::vector<JobDecision> decisions;
    JobFields fields;
};

// Feeds the samples through decide_job() in order. The fields are taken by value and carried from
// sample to sample in f, so the caller's copy stays as it was and the final state comes back in
// Played::fields, ready to be passed to another play.
Played play(const std::vector<Block>& samples, JobFields f = {}, std::function<bool(const std::string&)> waiting = {}) {
    Played r;
    JobMoment m;
    // Every play starts at 1000.0, also one that continues from another's fields. The start times
    // given to restored_job() are measured against this value: a start of 900.0 makes the job 100
    // s old at the first sample.
    m.now = 1000.0;
    m.wall_now = 1'800'000'000.0;
    // Without an argument this is an empty std::function, and calling one throws
    // std::bad_function_call.
    m.already_waiting = std::move(waiting);
    for (const Block& b : samples) {
        m.paused = b.paused;
        const JobDecision d = decide_job(f, b.sample(), m);
        // Continue and None would fill the result with one entry per sample; leaving them out lets
        // a test compare a whole sequence as a short string.
        if (d.transition != JobTransition::None && d.transition != JobTransition::Continue) {
            r.transitions.push_back(d.transition);
            // Pushed together with the transition, so decisions[i] always belongs to
            // transitions[i]. The tests index both lists with one counter.
            r.decisions.push_back(d);
        }
        // Both clocks advance by the same 0.08 s a sample, so a hold of 200 samples lasts 16 s.
        m.now += 0.08;
        m.wall_now += 0.08;
    }
    r.fields = f;
    return r;
}

// There is no default label, so a compiler that warns about unhandled enumerators will point here
// when a transition is added. The "?" covers a value outside the list.
const char* name_of(JobTransition t) {
    switch (t) {
        case JobTransition::None: return "none";
        case JobTransition::Start: return "start";
        case JobTransition::RouteChange: return "route-change";
        case JobTransition::Continue: return "continue";
        case JobTransition::Deliver: return "deliver";
        case JobTransition::Forget: return "forget";
        case JobTransition::Cancel: return "cancel";
        case JobTransition::Abandon: return "abandon";
        case JobTransition::Drop: return "drop";
        case JobTransition::Resume: return "resume";
        case JobTransition::Teleport: return "teleport";
        case JobTransition::TeleportHold: return "teleport-hold";
    }
    return "?";
}
// Joins with single spaces and nothing at the end: Start and Deliver give "start deliver". No
// transitions give the empty string, which the quiet cases expect.
std::string names(const std::vector<JobTransition>& ts) {
    std::string out;
    for (auto t : ts) out += std::string(out.empty() ? "" : " ") + name_of(t);
    return out;
}

// How each end of a job is judged, over the plugin's real sequences.
TEST(JobDecision, EndsOfAJobAsThePluginWritesThem) {
    struct Case {
        const char* what;
        std::function<void(Game&)> game;
        const char* transitions;
        // Read only when a Deliver shows up in the result, so cases that end another way leave
        // them at 0.
        double distance = 0, earnings = 0, damage = 0;  // of a delivery
    };
    const Case cases[] = {
        {"delivery: flip, wipe, figures, then the job ends",
         [](Game& g) { g.drive(30).deliver_flip().wiped().figures(43500, 486, 0.031).empty_config(3); },
         "start deliver", 486, 43500, 3.1},
        {"delivery with an owned trailer kept attached and the job flag left on",
         [](Game& g) { g.drive(30).deliver_flip().wiped().figures(43500, 486, 0.0).hold(10); },
         "start deliver", 486, 43500, 0.0},
        {"delivery whose figures arrive three samples after the flag",
         [](Game& g) { g.drive(30).deliver_flip().wiped().hold(2).figures(43700, 490, 0.012).empty_config(3); },
         "start deliver", 490, 43700, 1.2},
        {"delivery whose figures never come: the job's own values and last hauled damage",
         [](Game& g) { g.drive(30).with([](Block& b) { b.damage = 4.44; }).deliver_flip().wiped().empty_config(20); },
         "start deliver", 480, 42000, 4.4},
        {"cancelled in the game, with a penalty",
         [](Game& g) { g.drive(30).cancel_flip().wiped().penalty(6300).empty_config(80); }, "start cancel"},
        {"cancelled, the torn sample shows the flip before the wipe",
         [](Game& g) { g.drive(30).cancel_flip().hold(1).wiped().penalty(6300).empty_config(80); }, "start cancel"},
        {"vanished on a save load: nothing wiped, abandoned once gone, never started again",
         [](Game& g) {
             // Only the job flag goes; names, cargo and trailer stay as stale values. The 200
             // samples also show that those leftovers do not start the job a second time after it
             // is abandoned.
             g.drive(30).with([](Block& b) { b.on_job = false; b.finished_toggle = !b.finished_toggle; }, 200);
         },
         "start abandon"},
        {"paused: the trailer slot reads empty and nothing moves, never abandoned",
         [](Game& g) {
             // The same signs as a vanished job, but with paused set. 300 samples are 24 s, longer
             // than the 16 s in which the case above is abandoned, and the job must still be
             // active at the end.
             g.drive(30).with([](Block& b) { b.paused = true; b.trailer = false; b.on_job = false; }, 300);
         },
         "start"},
        {"stale figures of an earlier delivery never deliver a job that is gone",
         [](Game& g) { g.drive(30).with([](Block& b) { wipe(b); b.on_job = false; b.trailer = false; }, 80); },
         "start abandon"},
        {"delivered without a flag seen: fresh figures and nothing hauled",
         [](Game& g) {
             // Held for a single sample, so the delivery has to be decided on the first sample
             // that shows it.
             g.drive(30).with([](Block& b) {
                 wipe(b);
                 b.on_job = b.trailer = false;
                 // Revenue is the one figure that moves, from 9000 to 41000. The expected record
                 // takes the new revenue but the job's planned 480 km, since delivered_km still
                 // holds the earlier job's 300.
                 b.revenue = 41000;
             });
         },
         "start deliver", 480, 41000, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Game g(hauling());
        c.game(g);
        const Played r = play(g.samples);
        EXPECT_EQ(names(r.transitions), c.transitions);
        // A job may remain active only where the expected sequence is a lone start; any sequence
        // with an end in it must leave none.
        EXPECT_FALSE(r.fields.has_active_job && std::string(c.transitions) != "start");
        for (std::size_t i = 0; i < r.transitions.size(); ++i) {
            if (r.transitions[i] != JobTransition::Deliver) continue;
            // Read from the state after the last sample. This works because a delivery is the last
            // transition in each of these cases, so no later job has replaced the record.
            const auto& rec = r.fields.job_data;
            EXPECT_DOUBLE_EQ(rec["distance"].get<double>(), c.distance);
            EXPECT_DOUBLE_EQ(rec["earnings"].get<double>(), c.earnings);
            EXPECT_DOUBLE_EQ(rec["damage"].get<double>(), c.damage);
            // rfind with position 0 tests for a prefix. The part after the last underscore varies
            // with the start of the job and is left open.
            EXPECT_EQ(r.decisions[i].job_sig.rfind("iași_posped_oradea_tradeaux_oțel_", 0), 0u);
        }
    }
}

TEST(JobDecision, ATornSampleNeverStartsOrChangesAJob) {
    Game g(hauling());
    // The cut-off name lasts one sample and the right one returns, so neither a route change nor a
    // second start may come of it.
    g.drive(5).with([](Block& b) { b.dst = "Orad"; }).with([](Block& b) { b.dst = "Oradea"; }, 5);
    EXPECT_EQ(names(play(g.samples).transitions), "start");

    Game real(hauling());
    // The same kind of change held for two samples counts as real. Together with the case above
    // this pins the limit: one sample is ignored, two are believed.
    real.drive(5).with([](Block& b) { b.dst = "Cluj"; }, 2);
    EXPECT_EQ(names(play(real.samples).transitions), "start route-change");

    Game one(hauling());
    one.hold(1);  // a single sample with a job is not yet a job
    EXPECT_EQ(names(play(one.samples).transitions), "");
}

TEST(JobDecision, EarlierEventsLeftInTheBlockDoNotSwitchRulesOff) {
    // A penalty left by a job cancelled earlier in the session does not stop an inferred
    // delivery of the next job.
    Block b = hauling();
    // Set before the first sample, so the penalty is already there when the job starts and does
    // not change during it.
    b.penalty = 6300;
    Game g(b);
    g.drive(30).with([](Block& s) {
        wipe(s);
        s.on_job = s.trailer = false;
        // 51000 against the 9000 present at the start is what marks a fresh delivery, although no
        // delivered flag was flipped.
        s.revenue = 51000;
    });
    EXPECT_EQ(names(play(g.samples).transitions), "start deliver");

    // A ferry fare of an earlier crossing does not switch the jump test off for a new job.
    Block f = hauling();
    // The fare is in the block from the first sample and no ferry event follows, so it says
    // nothing about this job.
    f.ferry_pay = 350;
    Game jump(f);
    // 200 samples take the job to 16 s before the 2000 m leap. With a shorter drive the jump could
    // fall within the job's first seconds, where it is not judged.
    jump.drive(200).with([](Block& s) { s.x += 2000; });
    EXPECT_EQ(names(play(jump.samples).transitions), "start teleport");
}

TEST(JobDecision, AFerryCrossingIsNeverATeleport) {
    Game g(hauling());
    g.drive(200)
        .with([](Block& b) {
            // The event lasts one sample, while the fare of 420 stays in the block. The 40 km move
            // comes a sample later, so it has to be excused by what is remembered or by the
            // changed fare, not by the event flag.
            b.ferry_event = true;
            b.ferry_pay = 420;
        })
        .with([](Block& b) {
            b.x += 40000;  // unloaded at the other port
            b.game_time += 600;
        })
        .drive(40)
        .with([](Block& b) { b.x += 3000; })  // and later in the same job, still the fare's job
        .drive(5);
    EXPECT_EQ(names(play(g.samples).transitions), "start");
}

// A save with the same job loaded mid-job: the game sends an empty job configuration for a
// moment, the truck appears elsewhere and the game clock jumps; the job goes on as it was.
TEST(JobDecision, ASaveLoadedWithTheSameJobKeepsTheJob) {
    Game g(hauling());
    g.drive(200)
        .with([](Block& b) { b.paused = true; b.on_job = false; b.finished_toggle = !b.finished_toggle; }, 20)
        .with([](Block& b) {
            // The job flag returns in the same sample as a 30 km move and a clock jump of 240. The
            // job is over 16 s old by then, so its age does not excuse the move.
            b.paused = false;
            b.on_job = true;
            b.x -= 30000;
            b.game_time += 240;
        })
        .drive(40);
    const Played r = play(g.samples);
    EXPECT_EQ(names(r.transitions), "start");
    EXPECT_TRUE(r.fields.has_active_job);
}

TEST(JobDecision, TheDeliveryLatchNeverCarriesIntoTheNextJob) {
    // The delivered job's signature was already handed over: it stays until a new route comes,
    // and the new job starts clean, so its own cancellation is a cancellation.
    Game g(hauling());
    // The play stops on the flip sample, before any wipe or figures, so the fields are handed on
    // with a delivery just seen.
    g.drive(10).deliver_flip();
    Played r = play(g.samples);
    // Marks the signature as handed over, which this test does by hand because no later sample is
    // played.
    r.fields.submitted_job_sigs.insert(r.fields.current_job_sig);
    Game next(hauling());
    next.b.dst = "Cluj";
    next.drive(10).cancel_flip().wiped().empty_config(80);
    const Played r2 = play(next.samples, r.fields);
    // The new route shows as a route change and not as a start. A latch left over from the first
    // job would turn the cancel at the end into something else.
    EXPECT_EQ(names(r2.transitions), "route-change cancel");
}

// A job restored at start, with the marks and the start its session file kept.
JobFields restored_job(double started) {
    JobFields restored;
    restored.has_active_job = true;
    restored.current_job_route_key = route_key(hauling().sample().names);
    restored.current_job_sig = restored.current_job_route_key + "_1700000000";
    restored.job_data = {{"origin", "Iași (Posped)"}, {"distance", 480.0}, {"earnings", 42000.0}};
    shared::JobStartMarks marks;
    // Filled by position with the block's defaults for revenue, experience, distance and minutes,
    // so a change to those defaults must be repeated here.
    marks.delivered = {9000, 500, 300, 400};
    marks.delivered_toggle = true;
    marks.cancelled_toggle = false;
    restored._start_marks = marks;
    restored._restore_check = true;
    restored._job_start_time = started;
    return restored;
}

// What the game did while the tracker was closed, judged on the block whatever job it carries
// now; the block keeps only the last delivery's figures, so what it cannot prove is dropped.
TEST(JobDecision, ARestoredJobEndedWhileTheTrackerWasClosed) {
    // Flips the toggle rather than setting it, so calling it twice brings the flag back to its
    // mark while revenue stays at 44000 against the marked 9000. The "delivered twice" cases
    // depend on that.
    const auto delivered = [](Block& b) { b.delivered_toggle = !b.delivered_toggle; b.revenue = 44000; b.delivered_km = 470; };
    const auto cancelled = [](Block& b) { b.cancelled_toggle = !b.cancelled_toggle; b.penalty = 900; };
    const auto nothing_loaded = [](Block& b) { wipe(b); b.on_job = b.trailer = false; };
    // Another destination gives another route key, so the block no longer matches the restored
    // job, though a job is loaded.
    const auto next_job = [](Block& b) { b.dst = "Cluj"; b.income = 31000; };
    struct Case {
        const char* what;
        std::function<void(Block&)> now;
        bool waiting_in_outbox;
        const char* transitions;
    } cases[] = {
        {"delivered", [&](Block& b) { delivered(b); nothing_loaded(b); }, false, "deliver"},
        {"delivered, already waiting to be sent", [&](Block& b) { delivered(b); nothing_loaded(b); }, true, "forget"},
        {"delivered, the next job already loaded", [&](Block& b) { delivered(b); next_job(b); }, false, "deliver start"},
        {"delivered, then the same route taken again", [&](Block& b) { delivered(b); }, false, "deliver start"},
        {"cancelled", [&](Block& b) { cancelled(b); nothing_loaded(b); }, false, "cancel"},
        {"cancelled, the next job already loaded", [&](Block& b) { cancelled(b); next_job(b); }, false, "cancel start"},
        {"delivered twice: the flag is back, the figures are the later job's",
         [&](Block& b) { delivered(b); delivered(b); b.revenue = 38000; nothing_loaded(b); }, false, "drop"},
        {"delivered twice, a third job loaded",
         [&](Block& b) { delivered(b); delivered(b); next_job(b); }, false, "drop start"},
        {"one delivered, one cancelled: which was this job's is unknown",
         [&](Block& b) { delivered(b); cancelled(b); nothing_loaded(b); }, false, "drop"},
        {"replaced by another job without an end", [&](Block& b) { next_job(b); }, false, "drop start"},
        {"gone without an end, nothing loaded", [&](Block& b) { nothing_loaded(b); }, false, "drop"},
        {"still in the game", [](Block&) {}, false, "resume"},
        {"a new game session: flags back to zero, the job loaded again",
         [](Block& b) { b.delivered_toggle = false; }, false, "resume"},
        {"the game still starting: paused, nothing but the header",
         [](Block& b) {
             // Resets delivered_toggle to false too, and with the figures at zero nearly
             // everything differs from the marks. Because the game is paused, none of it may be
             // taken as an end, and the restored job stays active.
             b = Block{};
             wipe(b);
             b.paused = true;
             b.revenue = b.xp = b.delivered_km = b.delivered_min = 0;
         },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Block b = hauling();
        b.delivered_toggle = true;  // as when the job started
        c.now(b);
        Game g(b);
        // Holds the same block beyond ABANDON_PASSES, so a late abandon or an unwanted second
        // transition would show up in the sequence.
        g.hold(ABANDON_PASSES + 10);
        const JobFields restored = restored_job(900.0);
        // The answer is the same for every signature asked about. Only the case with true expects
        // "forget" in place of "deliver".
        const Played r = play(g.samples, restored, [&](const std::string&) { return c.waiting_in_outbox; });
        EXPECT_EQ(names(r.transitions), c.transitions);
        if (!r.decisions.empty()) {
            // Only the first decision is about the job from the session file. In "deliver start"
            // the start belongs to a job of this run and must not carry the mark.
            EXPECT_TRUE(r.decisions[0].restored);
            for (std::size_t i = 1; i < r.decisions.size(); ++i) EXPECT_FALSE(r.decisions[i].restored);
        }
        // Takes the first word. With a single transition find() returns npos and substr() gives
        // the whole string; with none, first is empty.
        const std::string first = names(r.transitions).substr(0, names(r.transitions).find(' '));
        if (first == "deliver") {
            EXPECT_EQ(r.decisions[0].job_sig, restored.current_job_sig);
            EXPECT_TRUE(r.fields.submitted_job_sigs.count(restored.current_job_sig));
        }
        // Compared with the whole sequence and not with first: in "deliver start" the record at
        // the end already belongs to the next job.
        if (std::string(c.transitions) == "deliver") {
            EXPECT_DOUBLE_EQ(r.fields.job_data["earnings"].get<double>(), 44000);
            EXPECT_DOUBLE_EQ(r.fields.job_data["distance"].get<double>(), 470);
        }
        if (std::string(c.transitions).ends_with("start")) {
            EXPECT_TRUE(r.fields.has_active_job);
            // Matters most where the same route is taken again: the route key is then equal, and
            // only the suffix can tell the new job from the delivered one.
            EXPECT_NE(r.fields.current_job_sig, restored.current_job_sig);
        }
        if (first == "resume" || first.empty()) {
            EXPECT_TRUE(r.fields.has_active_job);
            EXPECT_EQ(r.fields.current_job_sig, restored.current_job_sig);
        }
    }
}

// A restored job keeps its age: the jump test applies once the job is past its first seconds,
// counted from the job's own start, not from the restore.
TEST(JobDecision, ARestoredJobIsTestedForJumpsAfterItsGate) {
    struct Case {
        const char* what;
        // Age at the jump decides the result. A start of 100.0 gives 900 s and a teleport; 1000.0
        // with 5 samples gives about 0.4 s and none; 1000.0 with 200 samples gives 16 s and a
        // teleport again.
        double started;        // the restored start; the play begins at 1000 s
        int samples_before;    // driven after the restore, before the jump
        const char* transitions;
    } cases[] = {
        {"started long before the restart", 100.0, 5, "resume teleport"},
        {"restored as started now (an older file), jump within its first 15 s", 1000.0, 5, "resume"},
        {"restored as started now, jump after its first 15 s", 1000.0, 200, "resume teleport"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Block b = hauling();
        // Agrees with the mark in restored_job(), so the first decision is a resume and the jump
        // is judged on a job that goes on.
        b.delivered_toggle = true;
        Game g(b);
        g.drive(c.samples_before).with([](Block& s) { s.x += 2000; }).drive(3);
        EXPECT_EQ(names(play(g.samples, restored_job(c.started)).transitions), c.transitions);
    }
}

// The job fields' changes outside the per-sample decision, each from given fields.
TEST(JobFieldChanges, OverSpeedMaximumAndRemainingRoute) {
    JobFields f;
    f.job_data = {{"origin", "Iași"}, {"max_speed", 80.0}, {"disqualified", false}};
    // Returns true only on the call that first flags the job. The recorded speed is rounded to a
    // tenth, 96.46 to 96.5, and later calls can raise it but not lower it.
    EXPECT_TRUE(note_over_speed(f, 96.46));
    EXPECT_TRUE(f.is_disqualified_for_speed);
    EXPECT_EQ(f.job_data["disqualified"], true);
    EXPECT_EQ(f.job_data["max_speed"], 96.5);
    EXPECT_FALSE(note_over_speed(f, 99.0));  // flagged once; the record still follows the speed
    EXPECT_EQ(f.job_data["max_speed"], 99.0);
    EXPECT_FALSE(note_over_speed(f, 97.0));
    EXPECT_EQ(f.job_data["max_speed"], 99.0);
    JobFields none;
    none.job_data = ordered_json::object();
    EXPECT_TRUE(note_over_speed(none, 120.0));
    // Equality of ordered JSON objects covers the order of the keys as well, so "disqualified" has
    // to be written before "max_speed".
    EXPECT_EQ(none.job_data, (ordered_json{{"disqualified", true}, {"max_speed", 120.0}}));

    struct Max {
        // The result tells whether the maximum rose. An equal speed is no rise, and a new maximum
        // is kept to one decimal: 42.34 gives 42.3 and 88.06 gives 88.1.
        double before, speed, after;
        bool rose;
    } maxima[] = {{0.0, 42.34, 42.3, true}, {50.0, 49.9, 50.0, false}, {50.0, 50.0, 50.0, false}, {50.0, 88.06, 88.1, true}};
    for (const auto& c : maxima) {
        JobFields m;
        m.max_speed_reached = c.before;
        EXPECT_EQ(note_max_speed(m, c.speed), c.rose) << c.speed;
        EXPECT_DOUBLE_EQ(m.max_speed_reached, c.after) << c.speed;
    }

    struct Remaining {
        const char* what;
        bool active;
        // The sources are tried in order: the route's distance, a remainder already known, the
        // planned distance, then the record's 480. Without an active job the record is not used
        // and an old remainder of 40 falls to 0.
        double before, route_km, planned_km, after;
    } remaining[] = {
        {"the route's own distance", true, 100, 87.5, 300, 87.5},
        {"no route: the planned distance when none is known", true, 0, 0, 300, 300},
        {"no route: a known remainder stays", true, 40, 0, 300, 40},
        {"nothing in the block: the record's distance", true, 0, 0, 0, 480},
        {"no job, nothing in the block", false, 40, 0, 0, 0},
    };
    for (const auto& c : remaining) {
        JobFields r;
        r.has_active_job = c.active;
        r.job_data = {{"distance", 480.0}};
        r.remaining_route_km = c.before;
        RouteDistances d;
        d.route_dist_km = c.route_km;
        d.planned_km = c.planned_km;
        note_remaining_route(r, d);
        EXPECT_DOUBLE_EQ(r.remaining_route_km, c.after) << c.what;
    }
}

TEST(JobFieldChanges, EndsOfAJobOutsideTheDecision) {
    // Builds new fields for each case, since the changes under test modify them in place. The loop
    // then overrides has_active_job with the case's own value.
    const auto active = [] {
        JobFields f;
        f.has_active_job = true;
        f.current_job_route_key = "k";
        f.current_job_sig = "k_1";
        f.job_data = {{"origin", "Iași"}};
        f.max_speed_reached = 97.0;
        f.is_disqualified_for_speed = true;
        return f;
    };
    struct Case {
        const char* what;
        std::function<bool(JobFields&)> change;
        // What counts is whether a job is active as well as whose signature is given: "k_0" still
        // clears the fields when none is active, but leaves a running "k_1" untouched.
        bool active_before, changed, active_after;
    } cases[] = {
        {"verdict on this job, closing it", [](JobFields& f) { return settle_submitted_job(f, "k_1", true); }, true, true,
         false},
        {"verdict on this job, keeping it (rejected)", [](JobFields& f) { return settle_submitted_job(f, "k_1", false); },
         true, true, true},
        {"verdict on a job that ended, none active", [](JobFields& f) { return settle_submitted_job(f, "k_0", true); },
         false, true, false},
        {"verdict on an earlier job: the next one stays", [](JobFields& f) { return settle_submitted_job(f, "k_0", true); },
         true, false, true},
        {"cancelled, as the handler finds it", [](JobFields& f) { return clear_cancelled_job(f); }, false, true, false},
        {"cancelled, the next job already started", [](JobFields& f) { return clear_cancelled_job(f); }, true, false, true},
        {"teleport", [](JobFields& f) { return cancel_for_teleport(f, 1234.0); }, true, true, false},
        {"teleport without a job", [](JobFields& f) { return cancel_for_teleport(f, 1234.0); }, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JobFields f = active();
        f.has_active_job = c.active_before;
        const JobFields before = f;
        EXPECT_EQ(c.change(f), c.changed);
        EXPECT_EQ(f.has_active_job, c.active_after);
        // A refused change must leave the running job whole, so its signature, record and maximum
        // speed are compared with the copy taken before the call.
        if (!c.changed) {
            EXPECT_EQ(f.current_job_sig, before.current_job_sig);
            EXPECT_EQ(f.job_data, before.job_data);
            EXPECT_EQ(f.max_speed_reached, before.max_speed_reached);
            continue;
        }
        // Holds for every change that was made, including a rejected verdict that keeps the job
        // active: the speed flag is cleared there too.
        EXPECT_FALSE(f.is_disqualified_for_speed);
        if (!c.active_after) EXPECT_TRUE(f.current_job_sig.empty());
    }
    JobFields t = active();
    cancel_for_teleport(t, 1234.0);
    // The route key is stored here, not the full signature "k_1", so the hold applies to the route
    // whatever suffix a new job on it would get.
    EXPECT_EQ(t.last_cancelled_sig, "k");  // the route is held a moment
    EXPECT_DOUBLE_EQ(t.last_cancelled_time, 1234.0);
    EXPECT_TRUE(t.is_teleport_cancelled);
}

}  // namespace
}  // namespace calvora::test
