// The driver's logbook file: one row per ended job whatever arrives twice, the schema from
// nothing, a damaged file kept aside, writers and readers at once; the CSV export and the
// Romanian numbers the view shows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "backend/job_verdict.h"
#include "calvora/platform/clock.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/sqlite_db.h"
#include "history/history_recorder.h"
#include "history/logbook.h"
#include "history/number_form.h"
#include "test_env.h"

namespace calvora::test {
namespace {

using namespace tracker::history;
namespace backend = tracker::backend;

// Builds a one-hour job that ended at the given time. Ending and points keep their defaults, so a
// test that depends on them sets them itself.
JobRecord job(const std::string& sig, double ended_at, double km = 350.0) {
    JobRecord j;
    j.job_sig = sig;
    j.started_at = ended_at - 3600;
    j.ended_at = ended_at;
    j.origin = "Berlin (Posped)";
    j.destination = "Praha (Tradeaux)";
    j.cargo = "Lemn";
    j.market = "Piața Mărfurilor (Cargo Market)";
    j.km = km;
    j.earnings = 12400;
    j.damage = 2.5;
    j.max_speed = 88.0;
    return j;
}

// Returns only the permission bits, or -1 when stat fails, so a missing file can never pass for
// one with mode 0600.
int file_mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Collects log lines from any thread. The function from fn() keeps a pointer to this object, so a
// Logs must be declared before the recorder that uses it and be destroyed after it.
struct Logs {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> fn() {
        return [this](const std::string& l) {
            std::lock_guard lock(m);
            lines.push_back(l);
        };
    }
};

TEST(HistoryStore, EachWayAJobEndsWritesItsRowOnce) {
    const fs::path file = make_temp_dir("history") / HISTORY_FILE_NAME;
    using Reply = nlohmann::json;
    // A case with never_sent set goes in through add_ended. The others go through add_delivered
    // and then add_verdict, with the ending and points that job_verdict_of draws from the reply. A
    // "success" status alone does not mean credited: a suspended licence or zero licence points
    // make it a sanction.
    struct Case {
        const char* what;
        std::optional<JobEnding> never_sent;  // ended in the game or by the tracker
        Reply reply;                          // else: the backend's answer to the delivery
        JobEnding ending;
        long long points;
    } cases[] = {
        {"credited", std::nullopt, Reply{{"status", "success"}, {"awarded_points", 2}, {"license_points", 14}},
         JobEnding::credited, 2},
        {"rejected", std::nullopt, Reply{{"status", "rejected"}, {"message", "Viteză"}}, JobEnding::rejected, 0},
        {"sanction", std::nullopt, Reply{{"status", "success"}, {"license_status", "suspended"}}, JobEnding::sanction, 0},
        {"no points left", std::nullopt, Reply{{"status", "success"}, {"license_points", 0}}, JobEnding::sanction, 0},
        {"refused without a verdict", std::nullopt, Reply::object(), JobEnding::rejected, 0},
        {"cancelled in the game", JobEnding::cancelled, {}, JobEnding::cancelled, 0},
        {"abandoned", JobEnding::abandoned, {}, JobEnding::abandoned, 0},
        {"teleport", JobEnding::teleport, {}, JobEnding::teleport, 0},
    };
    double t = 1'700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sig = std::string("route_") + c.what + "_" + std::to_string(static_cast<long long>(t));
        // The signature above was built from the old t; only now does t move on by 100. Each case
        // therefore ends later than the one before, which is what makes page(1) return its row.
        JobRecord j = job(sig, t += 100);
        for (int round = 0; round < 2; ++round) {  // the second: a resend, or the tracker started again
            // A new store on the same file in each round, so the second round can recognise the
            // job only from what was written to disk.
            HistoryStore store(file);
            const long long before = store.count();
            bool added = false;
            if (c.never_sent) {
                j.ending = *c.never_sent;
                added = store.add_ended(j);
            } else {
                // In the second round this arrives for a job that already has its verdict. It must
                // not put the job back among those waiting, which the zero check further down
                // covers for both rounds.
                store.add_delivered(j);
                if (round == 0) EXPECT_EQ(store.awaiting_verdict(), 1);
                const auto v = backend::job_verdict_of(c.reply);
                // The verdict is stamped 50 seconds after the delivery, so a row that took the
                // wrong time would fail the ended_at check below.
                added = store.add_verdict(sig, v.ending, v.points, t + 50, j);
            }
            EXPECT_EQ(added, round == 0);
            EXPECT_EQ(store.count(), before + (round == 0 ? 1 : 0));
            EXPECT_EQ(store.awaiting_verdict(), 0);
            const auto rows = store.page(1);
            ASSERT_EQ(rows.size(), 1u);
            const JobRecord& r = rows[0].job;
            EXPECT_EQ(r.job_sig, sig);
            EXPECT_EQ(r.ending, c.ending);
            EXPECT_EQ(r.points, c.points);
            EXPECT_EQ(r.origin, "Berlin (Posped)");
            EXPECT_EQ(r.market, "Piața Mărfurilor (Cargo Market)");
            EXPECT_DOUBLE_EQ(r.km, 350.0);
            EXPECT_DOUBLE_EQ(r.ended_at, t);  // the delivery's own time, not the verdict's
        }
    }
    // Owner-only, the write-ahead log beside it too.
    HistoryStore open(file);
    JobRecord last = job("last_1", t + 100);
    open.add_ended(last);
    EXPECT_EQ(file_mode(file), 0600);
    fs::path wal = file;
    // Appends to the file name itself; the / operator would have made a path below the database
    // file.
    wal += "-wal";
    EXPECT_EQ(file_mode(wal), 0600);
}

// No add_delivered comes first, so the store holds nothing about this job and the row must be
// built from the facts that record_job_verdict takes out of the outbox entry.
TEST(HistoryStore, AVerdictWithoutKeptFactsUsesTheOutboxEntry) {
    const fs::path file = make_temp_dir("history") / HISTORY_FILE_NAME;
    HistoryStore store(file);
    backend::OutboxEntry e;
    e.job_sig = "berlin_praha_lemn_1700000000";
    e.job = {{"origin", "Berlin"}, {"destination", "Praha"}, {"cargo", "Lemn"}, {"distance", 412.7},
             {"earnings", 9000.0}, {"damage", 1.5}, {"max_speed", 97.0}, {"disqualified", true}};
    std::vector<JobRecord> seen;
    backend::record_job_verdict(
        [&](const std::string& sig, const backend::JobVerdict& v, const JobRecord& facts) {
            store.add_verdict(sig, v.ending, v.points, 1'700'009'000, facts);
        },
        e, nlohmann::json{{"status", "rejected"}});
    const auto rows = store.page(5);
    ASSERT_EQ(rows.size(), 1u);
    const JobRecord& r = rows[0].job;
    EXPECT_EQ(r.ending, JobEnding::rejected);
    // The job's data has no start time; it comes from the number at the end of the signature. The
    // end time falls back to the moment of the verdict passed in the callback above.
    EXPECT_DOUBLE_EQ(r.started_at, 1'700'000'000);
    EXPECT_DOUBLE_EQ(r.ended_at, 1'700'009'000);
    EXPECT_DOUBLE_EQ(r.km, 412.7);
    EXPECT_TRUE(r.disqualified);
}

TEST(HistoryStore, InfractionsCountOnTheirJobOnceWhicheverComesFirst) {
    const fs::path file = make_temp_dir("history") / HISTORY_FILE_NAME;
    HistoryStore store(file);
    const std::string a = "ber@lin_1700000000", b = "praha_1700000500";
    store.add_infraction(a + "@97.0@1700000100", 1);  // before its job's row
    store.add_infraction(a + "@97.0@1700000100", 1);  // the same report again
    store.add_delivered(job(a, 1'700'000'400));
    store.add_verdict(a, JobEnding::credited, 2, 1'700'000'450, job(a, 0));
    JobRecord cancelled = job(b, 1'700'000'900);
    cancelled.ending = JobEnding::cancelled;
    store.add_ended(cancelled);
    store.add_infraction(b + "@101.5@1700000600", 3);  // confirmed after the row
    store.add_infraction("@1.0@2", 1);                 // no job: not kept
    const auto rows = store.page(10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].job.job_sig, b);
    EXPECT_EQ(rows[0].job.infractions, 1);
    // A cancelled job earns nothing, so the three points taken leave it at -3; the total may go
    // below zero. The infraction came after the row was written and still changed it.
    EXPECT_EQ(rows[0].job.points, -3);
    EXPECT_EQ(rows[1].job.job_sig, a);
    EXPECT_EQ(rows[1].job.infractions, 1);
    EXPECT_EQ(rows[1].job.points, 1);  // +2 awarded, -1 taken
}

TEST(HistoryStore, SchemaFromNothingAndANewerFileLeftAlone) {
    const fs::path dir = make_temp_dir("history");
    {
        HistoryStore store(dir / "new.sqlite");
        EXPECT_EQ(store.schema_version(), HistoryStore::current_schema_version());
        EXPECT_EQ(store.count(), 0);
    }
    HistoryStore again(dir / "new.sqlite");  // opening again migrates nothing
    EXPECT_EQ(again.schema_version(), HistoryStore::current_schema_version());

    // A file of a newer program: not ours to change or move; no logbook this run.
    const fs::path newer = dir / "newer.sqlite";
    {
        sqlite3* db = shared::open_private_db(newer);
        // user_version is the integer SQLite keeps in the file header for the application's use;
        // 99 stands for a schema higher than the current one.
        shared::exec(db, "PRAGMA user_version = 99;");
        shared::close_db(db);
    }
    Logs logs;
    // Unlike a damaged file, a newer one gives no store at all: it stays under its own name, and
    // the single log line reports the version found.
    EXPECT_EQ(open_history_store(newer, 1'700'000'000, logs.fn()), nullptr);
    EXPECT_TRUE(fs::exists(newer));
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("Jurnalul de bord nu poate fi deschis"), std::string::npos) << logs.lines[0];
    EXPECT_NE(logs.lines[0].find("schema version 99"), std::string::npos) << logs.lines[0];
}

TEST(HistoryStore, ADamagedFileIsKeptAsideAndANewOneStarted) {
    const fs::path dir = make_temp_dir("history");
    const fs::path file = dir / HISTORY_FILE_NAME;
    // These 8192 equal bytes lack the SQLite header, so the damage shows as soon as the file is
    // opened.
    const std::string garbage(8192, '\x5a');
    write_text(file, garbage);
    Logs logs;
    auto store = open_history_store(file, 1'700'000'123, logs.fn());
    ASSERT_NE(store, nullptr);
    // The suffix is the time passed to open_history_store, and the file set aside must hold the
    // same bytes as before.
    EXPECT_EQ(read_text(dir / (std::string(HISTORY_FILE_NAME) + ".broken-1700000123")), garbage);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_EQ(logs.lines[0], "⚠️ Jurnalul de bord era deteriorat: a fost păstrat ca tracker_history.sqlite.broken-1700000123 "
                             "și s-a început unul nou.");
    JobRecord j = job("a_1", 1'700'000'200);
    j.ending = JobEnding::abandoned;
    EXPECT_TRUE(store->add_ended(j));
    EXPECT_EQ(store->count(), 1);
    EXPECT_EQ(file_mode(file), 0600);
}

// Damage found while writing: the recorder keeps the file aside, starts a new one and writes there.
TEST(HistoryRecorder, DamageFoundWhileWritingStartsANewLogbook) {
    const fs::path dir = make_temp_dir("history");
    const fs::path file = dir / HISTORY_FILE_NAME;
    platform::FakeClock clock;
    // This wall time becomes the suffix of the file set aside, checked at the end as
    // ".broken-1700000500".
    clock.set_wall(1'700'000'500);
    platform::JoiningLauncher threads;
    Logs logs;
    HistoryRecorder rec(file, threads, clock, logs.fn());
    ASSERT_NE(rec.store(), nullptr);
    {
        // Every page after the header overwritten behind the store's back.
        for (int i = 0; i < 50; ++i) {
            JobRecord j = job("fill_" + std::to_string(i), 1'700'000'000 + i);
            j.ending = JobEnding::abandoned;
            rec.store()->add_ended(j);
        }
        sqlite3* db = shared::open_private_db(file);
        // Moves the rows from the write-ahead log into the main file and empties the log. Without
        // it, intact pages could still be read from the log and hide the damage made below.
        shared::exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
        shared::close_db(db);
        std::string bytes = read_text(file);
        ASSERT_GT(bytes.size(), 4096u);
        // The SQLite header takes up the first 100 bytes. Leaving it whole lets the file still
        // look like a database, so the damage appears only when pages are used.
        for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
        write_text(file, bytes);
    }
    JobRecord j = job("after_1700000400", 1'700'000'400);
    j.ending = JobEnding::cancelled;
    rec.job_ended(j);
    // job_ended only queues the job; the write, the discovery of the damage and the new file
    // happen on the launched thread, so nothing can be checked before the join.
    threads.join_all();
    ASSERT_NE(rec.store(), nullptr);
    // The one row is the job whose write met the damage: it was written again to the new file and
    // not lost. The 50 filler rows stayed behind in the old one.
    EXPECT_EQ(rec.store()->count(), 1);
    EXPECT_TRUE(fs::exists(dir / (std::string(HISTORY_FILE_NAME) + ".broken-1700000500")));
    std::lock_guard lock(logs.m);
    EXPECT_FALSE(logs.lines.empty());
}

// The listener and the backend's workers queue; one worker writes; the view reads meanwhile.
TEST(HistoryRecorder, ConcurrentWritesAndReads) {
    const fs::path file = make_temp_dir("history") / HISTORY_FILE_NAME;
    platform::FakeClock clock;
    clock.set_wall(1'700'100'000);
    platform::JoiningLauncher threads;
    Logs logs;
    std::atomic<int> batches{0};
    // The recorder uses the launcher, the clock, the logs and the counter, so all of them are
    // declared before it and outlive it.
    HistoryRecorder rec(file, threads, clock, logs.fn(), [&] { ++batches; });
    constexpr int WRITERS = 4, EACH = 60;
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        long long last = 0;
        while (writing) {
            // The store is fetched anew on every pass, as the recorder may replace it after
            // damage. A failed ASSERT here leaves only this lambda, not the whole test.
            auto s = rec.store();
            ASSERT_NE(s, nullptr);
            const long long n = s->count();
            EXPECT_GE(n, last);  // rows only ever come
            last = n;
            s->page(LIST_PAGE);
            read_overview(*s, 1'700'100'000);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&rec, w] {
            for (int i = 0; i < EACH; ++i) {
                // The signature is unique for each writer and step, while the end times repeat
                // across writers. Odd steps send a delivery and its verdict twice, even steps an
                // ended job twice, so 4 writers with 60 jobs each must leave 240 rows.
                const std::string sig = "w" + std::to_string(w) + "_" + std::to_string(1'700'000'000 + i);
                JobRecord j = job(sig, 1'700'000'000 + i);
                if (i % 2) {
                    rec.job_delivered(j);
                    rec.job_verdict(sig, JobEnding::credited, 0, j);
                    rec.job_verdict(sig, JobEnding::credited, 0, j);  // a resend
                } else {
                    j.ending = JobEnding::abandoned;
                    rec.job_ended(j);
                    rec.job_ended(j);
                }
            }
        });
    // The order matters: first nothing more is queued, then the queue is written out, and only
    // then is the reader stopped, so that it overlaps the writing up to the last batch.
    for (auto& t : writers) t.join();
    threads.join_all();
    writing = false;
    reader.join();
    EXPECT_EQ(rec.store()->count(), WRITERS * EACH);
    EXPECT_EQ(rec.store()->awaiting_verdict(), 0);
    // How many jobs share a batch depends on timing, so only a lower bound can be checked.
    EXPECT_GE(batches.load(), 1);
    EXPECT_TRUE(logs.lines.empty());
}

TEST(Logbook, OverviewOfWeekMonthAndDays) {
    const fs::path file = make_temp_dir("history") / HISTORY_FILE_NAME;
    HistoryStore store(file);
    // The rows below are placed at 10:00 local time on their day, so with now at 15:00 today's
    // rows already lie in the past.
    const double now = local_midnight(1'700'000'000) + 15 * 3600.0;  // 15:00 local
    struct Row {
        int days_ago;
        JobEnding ending;
        double km, damage;
        long long points;
    } rows[] = {
        {0, JobEnding::credited, 1250.4, 3.0, 2},  {0, JobEnding::cancelled, 900, 0, 0},
        {1, JobEnding::credited, 300.9, 4.0, 0},   {13, JobEnding::credited, 100, 1.0, 0},
        {14, JobEnding::credited, 5000, 9.0, 0},   {2, JobEnding::rejected, 80, 0, 0},
        {3, JobEnding::sanction, 70, 0, -1},
    };
    int n = 0;
    for (const auto& r : rows) {
        JobRecord j = job("j_" + std::to_string(n++), local_midnight(now, -r.days_ago) + 10 * 3600.0, r.km);
        j.ending = r.ending;
        j.damage = r.damage;
        j.points = r.points;
        store.add_ended(j);
    }
    const LogbookOverview o = read_overview(store, now);
    ASSERT_EQ(o.days.size(), static_cast<std::size_t>(CHART_DAYS));
    // The last chart entry is today. It shows 1250.4 and not 2150.4, because the cancelled 900 km
    // of the same day don't count.
    EXPECT_DOUBLE_EQ(o.days.back().km, 1250.4);
    EXPECT_DOUBLE_EQ(o.days[CHART_DAYS - 2].km, 300.9);
    EXPECT_DOUBLE_EQ(o.days.front().km, 100.0);  // 13 days ago is in, 14 is out
    EXPECT_EQ(o.days.back().label.size(), 5u);
    // The month holds every row of its days; the week those since Monday.
    EXPECT_LE(o.week.credited, o.month.credited + (week_start(now) < month_start(now) ? 4 : 0));
    EXPECT_GE(o.week.km, 1250.4);  // today always counts
    // A range wide enough for all seven rows. Distance and average damage come from the four
    // credited ones, 17 / 4 = 4.25, while points add up over every ending: 2 - 1 = 1.
    const PeriodSummary all = store.summary(0, now + 86400);
    EXPECT_EQ(all.credited, 4);
    EXPECT_DOUBLE_EQ(all.km, 1250.4 + 300.9 + 100 + 5000);
    EXPECT_DOUBLE_EQ(all.avg_damage, (3.0 + 4.0 + 1.0 + 9.0) / 4);
    EXPECT_EQ(all.points, 1);
    EXPECT_EQ(all.jobs, 7);
    // The week starts on Monday at midnight, the month on the 1st.
    for (double t : {now, now + 86400.0 * 3, now + 86400.0 * 9}) {
        const std::time_t w = static_cast<std::time_t>(week_start(t)), mo = static_cast<std::time_t>(month_start(t));
        std::tm a{}, b{};
        localtime_r(&w, &a);
        localtime_r(&mo, &b);
        EXPECT_EQ(a.tm_wday, 1);
        // Neither field can be negative, so a sum of zero means both are zero.
        EXPECT_EQ(a.tm_hour + a.tm_min, 0);
        EXPECT_LE(week_start(t), t);
        EXPECT_GT(week_start(t), t - 7 * 86400.0);
        EXPECT_EQ(b.tm_mday, 1);
        EXPECT_LE(month_start(t), t);
    }
}

TEST(Logbook, PagesNewestFirstWithoutGapsOrRepeats) {
    const fs::path file = make_temp_dir("history") / HISTORY_FILE_NAME;
    HistoryStore store(file);
    for (int i = 0; i < 95; ++i) {
        // Integer division gives three neighbours the same end time: rows 93 and 94 both land on
        // 31 * 60 = 1860 seconds. Time alone can't order them or mark where a page stopped, so the
        // cursor also carries the row id.
        JobRecord j = job("p_" + std::to_string(i), 1'700'000'000 + (i / 3) * 60);  // ties in time
        j.ending = JobEnding::abandoned;
        store.add_ended(j);
    }
    std::vector<std::string> seen;
    std::optional<PageCursor> after;
    for (;;) {
        const auto page = store.page(LIST_PAGE, after);
        for (const auto& r : page) seen.push_back(r.job.job_sig);
        // A short page is the last one. If the rows filled the final page exactly, one more query
        // would return an empty page and end the loop here, before back() is called on it.
        if (page.size() < LIST_PAGE) break;
        after = PageCursor{page.back().job.ended_at, page.back().id};
    }
    ASSERT_EQ(seen.size(), 95u);
    for (int i = 0; i < 95; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "p_" + std::to_string(94 - i));
}

TEST(Logbook, CsvExportInRomanian) {
    const fs::path dir = make_temp_dir("history");
    HistoryStore store(dir / HISTORY_FILE_NAME);
    // Spreadsheets read a cell that starts with "=" or "-" as a formula, so the export puts an
    // apostrophe in front of such text. The origin below tests the other rule: a field with a
    // semicolon or quotes is enclosed in quotes and its own quotes are doubled.
    JobRecord j = job("=cmd|' /C calc'!A0_1700000000", 1'700'000'000, 1250.9);
    j.origin = "Iași; \"Gara\"";
    j.destination = "-Brașov";
    j.earnings = 15000.4;
    j.damage = 3.46;
    j.ending = JobEnding::credited;
    j.points = 2;
    store.add_ended(j);
    ASSERT_TRUE(write_logbook_csv(store, dir / "export.csv"));
    const std::string csv = read_text(dir / "export.csv");
    // The file starts with the UTF-8 byte order mark, by which spreadsheets recognise the encoding
    // of the Romanian letters.
    ASSERT_EQ(csv.rfind("\xEF\xBB\xBFÎnceput;Sfârșit;Plecare;Destinație;Marfă;", 0), 0u) << csv;
    const auto second = csv.find("\r\n") + 2;
    const std::string line = csv.substr(second, csv.find("\r\n", second) - second);
    EXPECT_NE(line.find(";\"Iași; \"\"Gara\"\"\";\"'-Brașov\";Lemn;"), std::string::npos) << line;
    // Numbers use a decimal comma but no thousands separator, unlike the view. Kilometres are cut,
    // 1250.9 to 1250, while damage is rounded, 3.46 to 3,5.
    EXPECT_NE(line.find(";1250;15000;3,5;88,0;nu;Creditată;2;0;\"'=cmd|' /C calc'!A0_1700000000\""),
              std::string::npos)
        << line;
    EXPECT_FALSE(write_logbook_csv(store, dir / "no-such-folder" / "x.csv"));
}

TEST(NumberForm, RomanianAsThePhoneWritesIt) {
    // ro_km cuts the fraction, so 1250.9 gives 1.250, but ro_number rounds, so 999.5 becomes 1.000
    // and gains a separator. A value that rounds to zero loses its minus sign, as -0.04 does, and
    // NaN is shown as zero.
    struct Case {
        std::string got, want;
    } cases[] = {
        {ro_km(1250.9), "1.250 km"},        {ro_km(0), "0 km"},           {ro_km(1234567), "1.234.567 km"},
        {ro_percent(3.46), "3,5 %"},        {ro_percent(0), "0,0 %"},     {ro_euro(15000.4), "15.000 €"},
        {ro_number(-0.04, 1), "0,0"},       {ro_number(-1234.5, 1), "-1.234,5"}, {ro_number(999.5), "1.000"},
        {ro_signed(2), "+2"},               {ro_signed(-3), "-3"},        {ro_signed(0), "0"},
        {ro_number(std::nan(""), 1), "0,0"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace calvora::test
