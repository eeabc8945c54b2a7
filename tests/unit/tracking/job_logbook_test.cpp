// What the job engine hands the driver's logbook: one record per ended job, with how it ended,
// its signature and its figures, whichever way the game or the tracker ended it.
#include "tracking_fixture.h"

namespace calvora::test {
namespace {

using tracker::history::JobEnding;
using tracker::history::JobRecord;

class Logbook : public TrackingFixture {
protected:
    // The hooks are set in the constructor, before the test body first calls engine(). Delivered
    // jobs and jobs that ended otherwise come through two hooks and go into two lists, so a record
    // sent through the wrong hook can be noticed.
    Logbook() {
        hooks.record_ended_job = [this](const JobRecord& j) {
            std::lock_guard l(m);
            ended.push_back(j);
        };
        hooks.record_delivered_job = [this](const JobRecord& j) {
            std::lock_guard l(m);
            delivered.push_back(j);
        };
    }
    std::mutex m;
    std::vector<JobRecord> ended, delivered;
};

// Each row starts the same job and then runs its own ending, after which exactly one record must
// be in the expected list and none in the other.
TEST_F(Logbook, EachEndingHandsOneRecord) {
    struct Case {
        const char* what;
        std::function<void()> end;
        bool delivery;
        JobEnding ending;
    } cases[] = {
        {"delivered",
         [this] {
             auto s = hauling();
             s.jobDelivered = true;
             reader->snapshot = s;
             pass();
             auto d = wiped(s);
             d.jobDelivered = false;
             d.jobDeliveredRevenue = 12850;
             // The delivered 355 km and 12850 differ from the planned 352 km and 12400, so the
             // record's figures tell where they came from.
             d.jobDeliveredDistanceKm = 355.0;
             d.jobDeliveredCargoDamage = 0.0412;
             reader->snapshot = d;
             passes(2);
         },
         true, JobEnding::credited},
        {"cancelled in the game",
         [this] {
             auto s = hauling();
             // The "finished" flag comes with the cancellation, and the record must still say
             // cancelled, not credited.
             s.jobCancelled = s.jobFinished = true;
             reader->snapshot = s;
             passes(2);
         },
         false, JobEnding::cancelled},
        {"gone from the game",
         [this] {
             auto s = wiped(hauling());
             s.trailer[0].attached = false;
             reader->snapshot = s;
             // Sixty passes without the job or a trailer are needed before it is dropped.
             passes(60);
         },
         false, JobEnding::abandoned},
        {"another route",
         [this] {
             Route other;
             // Another cargo makes another route key. The old job is recorded as abandoned; the
             // new one is still running at the end of the row and so adds no record.
             other.cargo = "Oțel";
             reader->snapshot = hauling(other);
             passes(2);
         },
         false, JobEnding::abandoned},
        {"teleport",
         [this] {
             // The job must be older than 15 s before jumps are judged. Then 300 m in 1 s (0.92 s
             // plus the 0.08 s of the last pass) is 1080 km/h.
             passes_for(16.0);
             clock.advance(0.92);
             reader->snapshot = hauling({}, 1300.0, 2000.0);
             pass();
         },
         false, JobEnding::teleport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard l(state.job_lock);
            state.job = shared::JobFields{};
        }
        ended.clear();
        delivered.clear();
        // The route is the same in each row, so the signature can differ just by the time at its
        // end.
        clock.set_wall(clock.now() + 1000);  // a signature of its own
        clock.advance(10.0);
        engine();
        reader->snapshot = hauling({}, 1000.0, 2000.0);
        reader->snapshot.speed = 72.0 / 3.6;
        passes(2);
        // Read before the ending runs, because a job that ends gives up its current signature.
        const std::string sig = job().current_job_sig;
        ASSERT_FALSE(sig.empty());
        c.end();
        // Three further passes give a second record for the same job the chance to show up.
        passes(3);
        const auto& got = c.delivery ? delivered : ended;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE((c.delivery ? ended : delivered).empty());
        const JobRecord& r = got[0];
        EXPECT_EQ(r.job_sig, sig);
        EXPECT_EQ(r.ending, c.ending);
        EXPECT_EQ(r.origin, "Berlin (Posped)");
        EXPECT_EQ(r.destination, "Praha (Tradeaux)");
        EXPECT_EQ(r.cargo, "Lemn");
        EXPECT_EQ(r.market, "Piața Mărfurilor (Cargo Market)");
        // The start time is read back out of the signature, so the two cannot disagree.
        EXPECT_DOUBLE_EQ(r.started_at, tracker::history::started_at_of(sig));
        EXPECT_GT(r.started_at, 0.0);
        EXPECT_GE(r.ended_at, r.started_at);
        if (c.delivery) {
            EXPECT_DOUBLE_EQ(r.km, 355.0);
            EXPECT_DOUBLE_EQ(r.earnings, 12850.0);
            EXPECT_DOUBLE_EQ(r.damage, 4.1);
        } else {
            // A job that was not delivered keeps the figures stored at its start.
            EXPECT_DOUBLE_EQ(r.km, 352.0);
            EXPECT_DOUBLE_EQ(r.earnings, 12400.0);
        }
    }
}

}  // namespace
}  // namespace calvora::test
