// The session file: what a save writes, the restore's decisions and the plan it hands the
// window, bad files, and saves racing job changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "calvora/shared/protected_secret.h"
#include "core/session_file.h"
#include "core_fixture.h"

namespace core = calvora::tracker::core;
namespace t = calvora::test;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Clock readings and file timestamps are in seconds, so 47 * HOUR is an age of 169200.
constexpr double HOUR = 3600.0;

// The fractions are chosen so that cutting and rounding give different texts: 452.8 must show as
// 452, not 453. In an ordered_json, equality also depends on member order, so comparing a saved or
// restored record with this one checks the order of its members too.
json sample_record() {
    return json{{"origin", "București"}, {"destination", "Cluj-Napoca"}, {"cargo", "Lemn"},
                {"market", "Piața Externă"}, {"distance", 452.8}, {"earnings", 12345.6},
                {"truck", "Scania R"}, {"damage", 0.0}, {"max_speed", 80.5},
                {"disqualified", false}, {"completed", false}};
}

// An active job as the job engine leaves it.
void set_active_job(calvora::shared::TrackerState& s, const std::string& sig, double remaining, double max_speed) {
    // The job fields are shared with other threads and guarded by job_lock. Setting them under one
    // lock lets a snapshot see the whole job or none of it, and the lock is released on return,
    // before the caller saves.
    std::lock_guard lock(s.job_lock);
    s.job.has_active_job = true;
    s.job.current_job_route_key = "rk";
    s.job.current_job_sig = sig;
    s.job.job_data = sample_record();
    s.job.remaining_route_km = remaining;
    // Kept apart from the record's own max_speed of 80.5, so a test can tell which of the two a
    // save or a dashboard text used.
    s.job.max_speed_reached = max_speed;
}

// Each test gets a fresh state and no session file. A second CoreFixture built inside a test plays
// the next run: it starts with an untouched state but reads the file that the first one wrote.
struct SessionTest : ::testing::Test {
    t::CoreFixture f;
    // Must stay declared after f: members are built in declaration order, and this one takes
    // f.ctx.
    core::SessionFile session{f.ctx};

    void SetUp() override {
        std::error_code ec;
        // Fixtures share the session path, so a file left by an earlier test would otherwise be
        // restored here. The error_code overload does not throw, a missing file is no error, and a
        // folder standing at that path goes too.
        fs::remove_all(f.ctx.session_file(), ec);
    }
    // A valid file with an active job, written `age` seconds before the fixture clock's now.
    json active_file(double age) {
        // The file values differ from a fresh state and from the record (88.4 against the record's
        // 80.5, remaining 300.5 against a distance of 452.8), so each expectation shows where its
        // value came from. Tests change or erase one member of this document to reach the case
        // they need. An age of 0 stamps the file with the present moment.
        return json{{"has_active_job", true},
                    {"current_job_route_key", "București|Cluj-Napoca|A|B|Lemn"},
                    {"current_job_sig", "București|Cluj-Napoca|A|B|Lemn|1699990000"},
                    {"job_data", sample_record()},
                    {"remaining_route_km", 300.5},
                    {"max_speed_reached", 88.4},
                    {"is_disqualified_for_speed", false},
                    {"shift_start_time", 1699990000.0},
                    {"submitted_job_sigs", json::array({"old-sig"})},
                    {"last_odometer", 1000.0},
                    {"was_tracking", true},
                    {"username", "sofer"},
                    {"password", calvora::shared::protect_secret("parola")},
                    {"timestamp", f.clock.now() - age}};
    }
    // Written compact, whereas a save writes indented text, so the restore is tested on both
    // layouts.
    void write(const json& doc) { t::write_text(f.ctx.session_file(), doc.dump()); }
    // Parsing throws on text that is not JSON, so a broken save ends the test here instead of
    // giving misleading comparisons later.
    json file() { return json::parse(t::read_text(f.ctx.session_file())); }
};

}  // namespace

// Cutting drops the fraction on both sides of zero: 999.99 gives 999 and -1234.5 gives -1,234. A
// value that is cut to zero loses its sign, so -0.5 gives "0" and not "-0". 1e20 lies beyond the
// range of a 64-bit integer and must still come out with all its digits.
TEST(SessionTexts, WholeNumbersAreCutTowardsZero) {
    const struct {
        double v;
        bool grouped;
        const char* want;
    } cases[] = {
        {1234567.89, true, "1,234,567"}, {-1234.5, true, "-1,234"}, {999.99, true, "999"}, {1000, true, "1,000"},
        {0.7, true, "0"},                {-0.5, true, "0"},         {1234.9, false, "1234"}, {1e20, true, "100,000,000,000,000,000,000"},
    };
    // The value is streamed into the message because the line number is the same for every row.
    for (const auto& c : cases) EXPECT_EQ(core::whole_number_text(c.v, c.grouped), c.want) << c.v;
}

// Every source field gets a value unlike its default, so a key that was written without reading
// the state would show up. The job has no start marks and no start time here, which is why exactly
// fourteen keys are expected; the tests further down cover the extra members.
TEST_F(SessionTest, SaveWritesTheFourteenKeysFromOneSnapshot) {
    set_active_job(f.state, "sig", 12.0, 97.3);
    {
        // set_active_job has already released the lock, so it is taken again for these two fields
        // and released at the end of the block, before the save.
        std::lock_guard lock(f.state.job_lock);
        f.state.job.is_disqualified_for_speed = true;
        // The signatures are held in a std::set, so they are written in sorted order: {"b", "a"}
        // reaches the file as ["a", "b"].
        f.state.job.submitted_job_sigs = {"b", "a"};
    }
    f.state.shift_start_time = std::optional<double>(1699999000.5);
    f.state.last_odometer = 4321.0;
    f.state.is_tracking = true;
    f.state.username = std::string("sofer");
    f.state.password = std::string("parola");
    session.save_session_state();

    const json doc = file();
    std::vector<std::string> keys;
    // ordered_json keeps the members in the order they stand in the text, so this list is the
    // order in the file. With the plain json type the keys would come back sorted and the check
    // would prove nothing about order.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"has_active_job", "current_job_route_key", "current_job_sig", "job_data",
                                              "remaining_route_km", "max_speed_reached", "is_disqualified_for_speed",
                                              "shift_start_time", "submitted_job_sigs", "last_odometer",
                                              "was_tracking", "username", "password", "timestamp"}));
    EXPECT_EQ(doc["job_data"], sample_record());
    EXPECT_EQ(doc["current_job_sig"], "sig");
    EXPECT_EQ(doc["max_speed_reached"], 97.3);
    EXPECT_EQ(doc["shift_start_time"], 1699999000.5);
    EXPECT_EQ(doc["submitted_job_sigs"], json::array({"a", "b"}));
    EXPECT_EQ(doc["was_tracking"], true);
    EXPECT_EQ(doc["timestamp"], f.clock.now());
    // The stored text is opened again rather than compared, since the file holds the protected
    // form. The next check makes sure the plain word appears nowhere else in the file either.
    EXPECT_EQ(calvora::shared::unprotect_secret(doc["password"]), "parola");
    EXPECT_EQ(t::read_text(f.ctx.session_file()).find("parola"), std::string::npos);
    EXPECT_NE(t::read_text(f.ctx.session_file()).find("\r\n  \"job_data\": {\r\n    \"origin\": \"Bucure\\u0219ti\""),
              std::string::npos);

    // The caller's flag wins over is_tracking, both ways.
    session.save_session_state(false);
    EXPECT_EQ(file()["was_tracking"], false);
    // The state now says the opposite of the flag passed next, so a save that ignored its argument
    // would write false.
    f.state.is_tracking = false;
    session.save_session_state(true);
    EXPECT_EQ(file()["was_tracking"], true);
    // Held by maintenance: a save without a flag (the listener's, before it sees the stop) keeps
    // the tracking the maintenance stop saved.
    f.state.is_maintenance_paused = true;
    session.save_session_state();
    EXPECT_EQ(file()["was_tracking"], true);
    // is_tracking is still false. With the pause lifted the same call writes false, so it was the
    // pause alone that kept the value true above.
    f.state.is_maintenance_paused = false;
    session.save_session_state();
    EXPECT_EQ(file()["was_tracking"], false);
}

// has_active_job decides what is written, not the other fields: a route key and signature left
// over from an earlier job must not reach the file, where the next run could take them for a job.
TEST_F(SessionTest, SaveWithoutAJobWritesEmptyJobFields) {
    {
        // has_active_job is deliberately left at its initial false while the fields beside it are
        // filled.
        std::lock_guard lock(f.state.job_lock);
        f.state.job.current_job_route_key = "stale";
        f.state.job.current_job_sig = "stale";
        f.state.job.max_speed_reached = 42.0;
    }
    session.save_session_state();
    const json doc = file();
    EXPECT_EQ(doc["has_active_job"], false);
    EXPECT_EQ(doc["current_job_route_key"], "");
    EXPECT_EQ(doc["current_job_sig"], "");
    // An empty object, not null and not the default record.
    EXPECT_EQ(doc["job_data"], json::object());
    // The speed record is written even without a job, although a restore without a job does not
    // read it back.
    EXPECT_EQ(doc["max_speed_reached"], 42.0);
    EXPECT_TRUE(doc["shift_start_time"].is_null());
    // An empty password stays an empty text instead of being wrapped in the protected form, so the
    // file itself shows that there is none.
    EXPECT_EQ(doc["password"], "");
}

// The full path of a good file: its age is accepted, the job goes into the state, and the returned
// plan carries what the window shows and the sign-in to make. The expected texts are compared
// whole because they are what the user reads.
TEST_F(SessionTest, JobOf47HoursAgoIsRestoredWithDashboardDialogAndSignIn) {
    // 47 hours is just inside the limit; a file of exactly 48 hours is already refused, as the
    // stale file test shows.
    write(active_file(47 * HOUR));
    const auto plan = session.load_session_state();

    EXPECT_TRUE(plan.applied);
    EXPECT_TRUE(plan.active_job);
    // One copy taken under the lock serves all the checks below, so they all describe the same
    // moment.
    const auto job = f.state.job_snapshot();
    EXPECT_TRUE(job.has_active_job);
    EXPECT_EQ(job.current_job_sig, "București|Cluj-Napoca|A|B|Lemn|1699990000");
    EXPECT_EQ(job.current_job_route_key, "București|Cluj-Napoca|A|B|Lemn");
    EXPECT_EQ(job.job_data, sample_record());
    EXPECT_EQ(job.remaining_route_km, 300.5);
    EXPECT_EQ(job.max_speed_reached, 88.4);
    EXPECT_FALSE(job.is_disqualified_for_speed);
    EXPECT_TRUE(job.submitted_job_sigs.empty());  // only a file without a job carries them
    // The file holds 1000.0. Like the signatures, the odometer is read only from a file without a
    // job, so the fresh state's zero stays.
    EXPECT_EQ(f.state.last_odometer.load(), 0.0);
    EXPECT_EQ(f.state.shift_start_time.get(), 1699990000.0);

    // ASSERT and not EXPECT, because the next line dereferences the optional and that is undefined
    // when it is empty.
    ASSERT_TRUE(plan.dashboard);
    const auto& d = *plan.dashboard;
    EXPECT_EQ(d.route_text, "📍 București  ➔  🏁 Cluj-Napoca");
    // Both figures are cut, not rounded: 452.8 becomes 452 and 12345.6 becomes 12,345 with a
    // thousands comma.
    EXPECT_EQ(d.cargo_text, "Marfă: Lemn  |  Distanță: 452 km  |  Recompensă: €12,345");
    EXPECT_EQ(d.market_text, "Piața Externă");
    EXPECT_EQ(d.market_bg, "#181c2e");
    EXPECT_EQ(d.market_fg, "#ffaa00");
    // Not the share driven according to the file: (452.8 - 300.5) / 452.8 would be about 0.34.
    EXPECT_EQ(d.route_progress, 0.25);
    // Taken from max_speed_reached in the file, not from the record's max_speed of 80.5, and kept
    // to one decimal instead of being cut.
    EXPECT_EQ(d.max_speed_text, "88.4 KM/H");
    EXPECT_EQ(d.max_speed_colour, "#ffffff");
    EXPECT_FALSE(d.speed_alert);
    EXPECT_EQ(d.log_line,
              "🔄 Sesiune de cursă restaurată: București ➔ Cluj-Napoca (Lemn). Cursa poate continua fără probleme!");
    EXPECT_EQ(d.dialog_delay_ms, 600);
    EXPECT_EQ(d.dialog_title, "Cursă Reluată");
    EXPECT_EQ(d.dialog_text,
              "🔄 SESIUNE DE CURSĂ RESTAURATĂ!\n\nTraseu: București ➔ Cluj-Napoca\nMarfă: Lemn\nDistanță: 452 km\n\n"
              "Cursa ta activă a fost recuperată cu succes din sesiunea anterioară.\n"
              "Poți continua drumul fără nicio problemă!");

    ASSERT_TRUE(plan.sign_in);
    EXPECT_EQ(plan.sign_in->username, "sofer");
    EXPECT_EQ(plan.sign_in->password, "parola");
    // Follows was_tracking in the file; the credentials test sets that to false and expects false
    // here.
    EXPECT_TRUE(plan.sign_in->auto_resume_tracking);
    // The credentials go into the state as well as into the plan, so both must agree.
    EXPECT_EQ(f.state.username.get(), "sofer");
    EXPECT_EQ(f.state.password.get(), "parola");
    EXPECT_TRUE(fs::exists(f.ctx.session_file()));  // reading never deletes
}

// Age is judged before anything is applied. A refused file leaves the state as it was, produces an
// empty plan and remains on disk.
TEST_F(SessionTest, StaleOrUndatedFileChangesNothingAndStays) {
    // Age 0 would be accepted, so the missing timestamp is the only reason left to refuse this
    // one.
    json undated = active_file(0);
    undated.erase("timestamp");
    // The limit itself counts as too old: 48 * 3600 = 172800 seconds is refused just like 49
    // hours.
    for (const json& doc : {active_file(49 * HOUR), active_file(48 * HOUR), undated}) {
        write(doc);
        t::CoreFixture g;
        // With both values set, the credentials step could build a sign-in from them alone. An
        // empty sign_in below therefore shows that the restore stopped before reaching that step.
        g.state.username = std::string("from-settings");
        g.state.password = std::string("pw");
        const auto plan = core::SessionFile(g.ctx).load_session_state();
        EXPECT_FALSE(plan.applied);
        EXPECT_FALSE(plan.dashboard);
        EXPECT_FALSE(plan.sign_in);
        EXPECT_FALSE(g.state.job_snapshot().has_active_job);
        // A refused file leaves the default record in place, whereas an accepted file without a
        // job replaces it with an empty object.
        EXPECT_EQ(g.state.job_snapshot().job_data, calvora::shared::default_job_data());
        EXPECT_EQ(g.state.shift_start_time.get(), std::nullopt);
        EXPECT_TRUE(fs::exists(f.ctx.session_file()));
    }
}

// Red and the alert come from either of two causes: a speed above 95, or the disqualified flag.
// 95.0 itself is still white, 95.4 is red without the flag, and 80.0 is red because of the flag
// alone.
TEST_F(SessionTest, MaximumSpeedColourAndAlert) {
    const struct {
        double max;
        bool disqualified;
        const char* text;
        const char* colour;
        bool alert;
    } cases[] = {
        {95.4, false, "95.4 KM/H", "#ef4444", true},   // over the limit even without the flag
        {95.0, false, "95.0 KM/H", "#ffffff", false},
        {80.0, true, "80.0 KM/H", "#ef4444", true},
        {0.0, false, "0.0 KM/H", "#ffffff", false},
    };
    for (const auto& c : cases) {
        json doc = active_file(HOUR);
        doc["max_speed_reached"] = c.max;
        doc["is_disqualified_for_speed"] = c.disqualified;
        write(doc);
        // A fresh state per row, or the job restored by the row before would still be there.
        t::CoreFixture g;
        const auto plan = core::SessionFile(g.ctx).load_session_state();
        ASSERT_TRUE(plan.dashboard) << c.max;
        EXPECT_EQ(plan.dashboard->max_speed_text, c.text);
        EXPECT_EQ(plan.dashboard->max_speed_colour, c.colour) << c.max;
        EXPECT_EQ(plan.dashboard->speed_alert, c.alert) << c.max;
        // The flag is restored exactly as saved. At 95.4 with the flag false the dashboard warns,
        // but the restore does not disqualify the job by itself.
        EXPECT_EQ(g.state.job_snapshot().is_disqualified_for_speed, c.disqualified);
    }
}

// A remaining distance of 0 or a missing one falls back to the record's distance, and to 0 when
// the record has none. A shift start that is missing, null or 0 becomes the moment of the restore.
// So the first row turns 0 into 452.8, while the third keeps its 12.5.
TEST_F(SessionTest, RemainingDistanceAndShiftStartFallbacks) {
    const struct {
        const char* name;
        json remaining;  // null: key left out
        json distance;   // null: key left out of the record
        json shift;      // "omit": key left out
        double want_remaining;
        std::optional<double> want_shift;  // nullopt: "now"
    } cases[] = {
        {"remaining 0", 0, 452.8, 1699990000.0, 452.8, 1699990000.0},
        {"remaining missing", nullptr, 452.8, nullptr, 452.8, std::nullopt},
        {"remaining kept", 12.5, 452.8, 0, 12.5, std::nullopt},
        {"no distance either", 0, nullptr, "omit", 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        json doc = active_file(HOUR);
        // A null in the table means that the key is taken out of the file; it is not written as
        // null.
        if (c.remaining.is_null()) doc.erase("remaining_route_km");
        else doc["remaining_route_km"] = c.remaining;
        if (c.distance.is_null()) doc["job_data"].erase("distance");
        else doc["job_data"]["distance"] = c.distance;
        // The shift needs its own marker because null is a case of its own here: the second row
        // really writes "shift_start_time": null.
        if (c.shift == "omit") doc.erase("shift_start_time");
        else doc["shift_start_time"] = c.shift;
        write(doc);
        t::CoreFixture g;
        core::SessionFile(g.ctx).load_session_state();
        EXPECT_EQ(g.state.job_snapshot().remaining_route_km, c.want_remaining) << c.name;
        // The restore reads g's clock, so the fallback is compared with that one. Exact equality
        // works because the fixture clock does not run on between the load and this line.
        EXPECT_EQ(g.state.shift_start_time.get(), c.want_shift.value_or(g.clock.now())) << c.name;
    }
}

// The dashboard needs both route names, and one empty name is enough to leave it out. The job and
// the sign-in do not depend on it and are still restored.
TEST_F(SessionTest, JobWithoutRouteNamesIsRestoredWithoutDashboard) {
    json doc = active_file(HOUR);
    doc["job_data"]["destination"] = "";
    // Unlike a signature of the wrong type, a missing one does not stop the restore; it reads as
    // empty.
    doc.erase("current_job_sig");
    write(doc);
    const auto plan = session.load_session_state();
    EXPECT_TRUE(plan.active_job);
    EXPECT_FALSE(plan.dashboard);
    EXPECT_TRUE(plan.sign_in);
    EXPECT_EQ(f.state.job_snapshot().current_job_sig, "");

    // A missing record keeps the current one.
    doc = active_file(HOUR);
    doc.erase("job_data");
    // With no record in the file, the fallback for the remaining distance looks at the default
    // record that was kept, which gives 0.
    doc["remaining_route_km"] = 0;
    write(doc);
    // f.state already holds the job restored above, so the default record can only be observed in
    // a new state.
    t::CoreFixture g;
    const auto plan2 = core::SessionFile(g.ctx).load_session_state();
    EXPECT_EQ(g.state.job_snapshot().job_data, calvora::shared::default_job_data());
    EXPECT_EQ(g.state.job_snapshot().remaining_route_km, 0.0);
    EXPECT_FALSE(plan2.dashboard);  // the default record has no route names
}

// Without a job the file still matters: its signatures and odometer replace those in memory, and
// the sign-in is planned as usual. The job, speed and shift members that active_file leaves in the
// document must be ignored.
TEST_F(SessionTest, FileWithoutAJobRestoresSignaturesAndOdometerOnly) {
    json doc = active_file(HOUR);
    doc["has_active_job"] = false;
    doc["submitted_job_sigs"] = json::array({"s1", "s2"});
    doc["last_odometer"] = 123456.7;
    write(doc);
    {
        // Old values are put in first to show that the restore replaces them: "old" is cleared,
        // and "gone" is dropped instead of being merged with s1 and s2.
        std::lock_guard lock(f.state.job_lock);
        f.state.job.current_job_sig = "old";
        f.state.job.submitted_job_sigs = {"gone"};
    }
    const auto plan = session.load_session_state();
    EXPECT_TRUE(plan.applied);
    EXPECT_FALSE(plan.active_job);
    EXPECT_FALSE(plan.dashboard);
    const auto job = f.state.job_snapshot();
    EXPECT_FALSE(job.has_active_job);
    EXPECT_EQ(job.job_data, json::object());
    EXPECT_EQ(job.current_job_sig, "");
    EXPECT_EQ(job.current_job_route_key, "");
    EXPECT_EQ(job.submitted_job_sigs, (std::set<std::string>{"s1", "s2"}));
    EXPECT_EQ(job.max_speed_reached, 0.0);  // not restored without a job
    EXPECT_EQ(f.state.last_odometer.load(), 123456.7);
    // The file does hold a shift start, but without a job it is neither restored nor replaced by
    // the current time.
    EXPECT_EQ(f.state.shift_start_time.get(), std::nullopt);
    ASSERT_TRUE(plan.sign_in);
    EXPECT_TRUE(plan.sign_in->auto_resume_tracking);
}

// User name and password fall back separately: a password that cannot be opened is taken from the
// settings while the file's user name is kept. A sign-in needs both in the end. If either is still
// empty there is no sign-in, and the state keeps what the settings gave it.
TEST_F(SessionTest, CredentialsFallBackToTheSettingsValues) {
    // Called on the spot, so the data folder is switched back before the first row is built. The
    // cases then run with the test's own key, which cannot open this value.
    const auto foreign = [] {
        // A password protected under another user's key.
        const char* home = std::getenv("HOME");
        const std::string saved_home = home ? home : "";
        // The protection key lives under the data folder, so an empty folder stands for a
        // different user.
        const auto other = t::make_temp_dir("foreign");
        ::setenv("XDG_DATA_HOME", other.c_str(), 1);
        const std::string value = calvora::shared::protect_secret("theirs");
        ::setenv("XDG_DATA_HOME", (t::home_dir() / ".local/share").c_str(), 1);
        return value;
    }();
    // A password without the protected form is taken as it stands, so "plain" is used directly. In
    // the fifth row the file's "sofer" has no password to go with it, and "set-user" must remain
    // in the state.
    const struct {
        const char* name;
        json user, pass;  // null: key left out
        std::string settings_user, settings_pass;
        bool sign_in;
        std::string want_user, want_pass;
    } cases[] = {
        {"file empty, settings full", "", "", "set-user", "set-pw", true, "set-user", "set-pw"},
        {"file missing keys", nullptr, nullptr, "set-user", "set-pw", true, "set-user", "set-pw"},
        {"foreign password", "sofer", foreign, "set-user", "set-pw", true, "sofer", "set-pw"},
        {"plain password", "sofer", "plain", "", "", true, "sofer", "plain"},
        {"no password anywhere", "sofer", "", "set-user", "", false, "", ""},
        {"nothing anywhere", "", "", "", "", false, "", ""},
    };
    for (const auto& c : cases) {
        json doc = active_file(HOUR);
        // Turned off here so that auto_resume_tracking is seen to follow the file; the other
        // sign-in tests have it true.
        doc["was_tracking"] = false;
        if (c.user.is_null()) doc.erase("username");
        else doc["username"] = c.user;
        if (c.pass.is_null()) doc.erase("password");
        else doc["password"] = c.pass;
        write(doc);
        t::CoreFixture g;
        // Stands in for the settings load, whose values must already be in the state when the
        // session is restored.
        g.state.username = c.settings_user;
        g.state.password = c.settings_pass;
        const auto plan = core::SessionFile(g.ctx).load_session_state();
        ASSERT_EQ(plan.sign_in.has_value(), c.sign_in) << c.name;
        if (c.sign_in) {
            EXPECT_EQ(plan.sign_in->username, c.want_user) << c.name;
            EXPECT_EQ(plan.sign_in->password, c.want_pass) << c.name;
            EXPECT_FALSE(plan.sign_in->auto_resume_tracking);
            EXPECT_EQ(g.state.username.get(), c.want_user);
            EXPECT_EQ(g.state.password.get(), c.want_pass);
        } else {
            // A half-complete pair must not leave its user name behind in the state.
            EXPECT_EQ(g.state.username.get(), c.settings_user) << c.name;
        }
    }
}

// Files refused as a whole, before any member is applied. The timestamp has to be a real number:
// digits in quotes and true are not converted. The oversized file is valid JSON followed by
// 16777217 spaces, so only its size can be the reason, and the deeply nested one must be refused
// without exhausting the stack.
TEST_F(SessionTest, BadFilesRestoreNothing) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"invalid json", R"({"has_active_job": true, )"},
        {"not an object", "[1, 2]"},
        {"timestamp text", R"({"has_active_job": true, "username": "u", "password": "p", "timestamp": "1700000000"})"},
        {"timestamp bool", R"({"has_active_job": true, "username": "u", "password": "p", "timestamp": true})"},
        {"over 16 MiB", active_file(HOUR).dump() + std::string((16u << 20) + 1, ' ')},
        {"deep nesting", R"({"job_data": )" + std::string(200000, '[') + std::string(200000, ']') + "}"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // Written as raw text, because most of these contents could not be produced by dumping a
        // document.
        t::write_text(f.ctx.session_file(), c.content);
        t::CoreFixture g;
        const auto plan = core::SessionFile(g.ctx).load_session_state();
        EXPECT_FALSE(plan.applied) << c.name;
        EXPECT_FALSE(plan.sign_in) << c.name;
        EXPECT_FALSE(g.state.job_snapshot().has_active_job) << c.name;
        EXPECT_EQ(g.state.username.get(), "") << c.name;
    }
}

// Here the file is accepted, so applied is true, but its members are taken in turn and the first
// of the wrong type ends the restore. What came before stays applied. The table shows the order:
// route key and record before the job counts as active, then the speed record, then the shift
// start, and the credentials last.
TEST_F(SessionTest, UnreadableValueEndsTheRestoreThere) {
    const struct {
        const char* name;
        const char* key;
        json value;
        bool job_active, sign_in;
        double max_speed;
    } cases[] = {
        // The job's identity was set; the speed record and everything after it were not.
        {"max speed text", "max_speed_reached", "fast", true, false, 0.0},
        {"shift start text", "shift_start_time", "today", true, false, 88.4},
        {"job_data list", "job_data", json::array(), false, false, 0.0},
        {"route key number", "current_job_route_key", 5, false, false, 0.0},
        {"username number", "username", 7, true, false, 88.4},
    };
    for (const auto& c : cases) {
        json doc = active_file(HOUR);
        // Only this member is changed; all the others stay readable, so whatever is missing from
        // the state was skipped because of it.
        doc[c.key] = c.value;
        write(doc);
        t::CoreFixture g;
        const auto plan = core::SessionFile(g.ctx).load_session_state();
        EXPECT_TRUE(plan.applied) << c.name;
        EXPECT_EQ(g.state.job_snapshot().has_active_job, c.job_active) << c.name;
        EXPECT_EQ(plan.sign_in.has_value(), c.sign_in) << c.name;
        EXPECT_EQ(g.state.job_snapshot().max_speed_reached, c.max_speed) << c.name;
    }
    // Without a job: a bad signature list keeps the old set and skips the sign-in.
    json doc = active_file(HOUR);
    doc["has_active_job"] = false;
    // The first entry is readable and the second is not. The set in memory must not end up with
    // "ok" alone: it is replaced only when the whole list can be read.
    doc["submitted_job_sigs"] = json::array({"ok", 3});
    write(doc);
    t::CoreFixture g;
    {
        std::lock_guard lock(g.state.job_lock);
        g.state.job.submitted_job_sigs = {"kept"};
    }
    const auto plan = core::SessionFile(g.ctx).load_session_state();
    // The credentials are read after the signatures, so they are not reached even though the file
    // holds a good pair.
    EXPECT_FALSE(plan.sign_in);
    EXPECT_EQ(g.state.job_snapshot().submitted_job_sigs, (std::set<std::string>{"kept"}));
}

// A real save feeds a real restore. The signature must come back unchanged: if it were made anew
// from the restore's clock, the same job would look like a different one.
TEST_F(SessionTest, SavedJobRestoresWithTheSameSignatureNextRun) {
    // 96.0 is above 95 and the disqualified flag is left unset, so the red text expected below
    // comes from the speed alone.
    set_active_job(f.state, "rk|1699999000", 100.0, 96.0);
    f.state.username = std::string("u");
    f.state.password = std::string("p");
    f.state.is_tracking = true;
    session.save_session_state();

    t::CoreFixture next;
    // Ten hours pass between the two runs, well inside the 48-hour limit. The new fixture's clock
    // is set from the first one's, because the age is the difference between them.
    next.clock.set_wall(f.clock.now() + 10 * HOUR);
    const auto plan = core::SessionFile(next.ctx).load_session_state();
    const auto job = next.state.job_snapshot();
    EXPECT_EQ(job.current_job_sig, "rk|1699999000");
    EXPECT_EQ(job.job_data, sample_record());
    EXPECT_EQ(job.remaining_route_km, 100.0);
    ASSERT_TRUE(plan.dashboard);
    EXPECT_EQ(plan.dashboard->max_speed_colour, "#ef4444");
    ASSERT_TRUE(plan.sign_in);
    EXPECT_EQ(plan.sign_in->password, "p");
    EXPECT_TRUE(plan.sign_in->auto_resume_tracking);
}

// The block's figures and event flags at the job's start travel as extra last members, so the
// next run can tell a delivery made meanwhile; files without them restore as before.
TEST_F(SessionTest, TheJobsStartMarksTravelAsExtraLastMembers) {
    set_active_job(f.state, "rk|1699999000", 100.0, 60.0);
    calvora::shared::JobStartMarks marks;
    marks.delivered = {9000, 512, 300.5, 410};
    // The two flags are given opposite values, so swapping them in the file or in the restore
    // would be noticed.
    marks.delivered_toggle = true;
    marks.cancelled_toggle = false;
    {
        std::lock_guard lock(f.state.job_lock);
        f.state.job._start_marks = marks;
    }
    session.save_session_state();
    const json doc = file();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // The fourteen fixed members and three for the marks. The job's start time is not set in this
    // test, so it adds no member.
    ASSERT_EQ(keys.size(), 17u);
    // Index 13 is the fourteenth key: the extras come after the timestamp and leave the fixed
    // order alone.
    EXPECT_EQ(keys[13], "timestamp");
    EXPECT_EQ((std::vector<std::string>(keys.begin() + 14, keys.end())),
              (std::vector<std::string>{"delivered_at_start", "delivered_flag", "cancelled_flag"}));

    t::CoreFixture next;
    next.clock.set_wall(f.clock.now() + HOUR);
    core::SessionFile(next.ctx).load_session_state();
    auto job = next.state.job_snapshot();
    ASSERT_TRUE(job._start_marks);
    EXPECT_EQ(job._start_marks->delivered, marks.delivered);
    EXPECT_EQ(job._start_marks->delivered_toggle, std::optional<bool>(true));
    EXPECT_EQ(job._start_marks->cancelled_toggle, std::optional<bool>(false));
    // Raised together with the marks; the files below, whose marks are dropped, leave it false.
    EXPECT_TRUE(job._restore_check);

    // An older file, or marks that cannot be read: restored as before, marks taken afresh.
    for (const json& bad : {json(nullptr), json::array({1, 2, 3}), json("x")}) {
        // The null round is the older file, with one of the three members removed. The other two
        // rounds keep all three but make the figures unreadable. Either way all marks are dropped,
        // never just the bad one.
        json older = doc;
        older.erase("delivered_flag");
        if (!bad.is_null()) {
            older = doc;
            older["delivered_at_start"] = bad;
        }
        t::CoreFixture third;
        third.clock.set_wall(f.clock.now() + HOUR);
        t::write_text(third.ctx.session_file(), older.dump());
        const auto plan = core::SessionFile(third.ctx).load_session_state();
        job = third.state.job_snapshot();
        EXPECT_TRUE(plan.active_job) << older.dump();
        EXPECT_FALSE(job._start_marks.has_value());
        EXPECT_FALSE(job._restore_check);
    }
}

// A restored job keeps its age, so the jump test's first seconds are not granted again; files
// without the start (older versions, or a value that cannot be read) restore it as started now.
TEST_F(SessionTest, TheJobsStartTravelsAsAnExtraLastMemberAndKeepsItsAge) {
    set_active_job(f.state, "rk|1699999000", 100.0, 60.0);
    {
        std::lock_guard lock(f.state.job_lock);
        // The state counts the start on the monotonic clock, which means nothing in another run.
        // The save therefore writes it as wall time, here now - 40, and the restore turns it back
        // into a reading of its own monotonic clock.
        f.state.job._job_start_time = f.clock.monotonic() - 40.0;  // started 40 s ago
    }
    session.save_session_state();
    const json doc = file();
    // Stepping back from the end of an empty document would be undefined, so this has to stop the
    // test.
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(std::prev(doc.end()).key(), "job_started_at");
    EXPECT_DOUBLE_EQ(doc["job_started_at"].get<double>(), f.clock.now() - 40.0);

    // The restore runs an hour after the save, so a job that was 40 seconds old is then 3640
    // seconds old. A start two hours after the save lies an hour ahead of the restore; it counts
    // as started now instead of getting a negative age.
    struct Case {
        const char* what;
        json started;  // null: the member is missing
        double age;    // at the restore, an hour after the save
    } cases[] = {
        {"saved by this version", doc["job_started_at"], HOUR + 40.0},
        {"an older file", nullptr, 0.0},
        {"a start that cannot be read", "yesterday", 0.0},
        {"a start after the restore (the wall clock stepped back)", f.clock.now() + 2 * HOUR, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json older = doc;
        if (c.started.is_null())
            older.erase("job_started_at");
        else
            older["job_started_at"] = c.started;
        t::CoreFixture next;
        next.clock.set_wall(f.clock.now() + HOUR);
        t::write_text(next.ctx.session_file(), older.dump());
        core::SessionFile(next.ctx).load_session_state();
        const auto job = next.state.job_snapshot();
        // Even the files without a usable start must leave one set; those jobs begin at the
        // restore.
        ASSERT_TRUE(job._job_start_time);
        // Measured on the next run's monotonic clock. The value went through wall time and back,
        // so tiny rounding differences are allowed.
        EXPECT_DOUBLE_EQ(next.clock.monotonic() - *job._job_start_time, c.age);
    }
}

// Clearing works on the file and on the state in memory. If only the file went, the next save
// would write the old speed record and disqualification back.
TEST_F(SessionTest, ClearResetsTheSpeedRecordAndDeletesTheFile) {
    {
        std::lock_guard lock(f.state.job_lock);
        f.state.job.max_speed_reached = 99.0;
        f.state.job.is_disqualified_for_speed = true;
    }
    session.save_session_state();
    session.clear_session_state();
    EXPECT_FALSE(fs::exists(f.ctx.session_file()));
    EXPECT_EQ(f.state.job_snapshot().max_speed_reached, 0.0);
    EXPECT_FALSE(f.state.job_snapshot().is_disqualified_for_speed);
    session.clear_session_state();  // nothing to delete: fine

    // A folder at the session path makes reading, saving and deleting all fail. None of them may
    // throw or remove it.
    fs::create_directory(f.ctx.session_file());
    session.clear_session_state();
    EXPECT_TRUE(fs::is_directory(f.ctx.session_file()));  // a folder is never removed
    session.save_session_state();                         // and a save over it fails quietly
    EXPECT_FALSE(session.load_session_state().applied);
    // The folder is empty, so a plain remove is enough to free the path again.
    fs::remove(f.ctx.session_file());
}

// One thread changes the job, one reads the file, and three save or clear it. Each version of the
// job carries one number in three places, so a save that mixed two versions, or a half-written
// file, can be recognised from the text alone.
TEST_F(SessionTest, SavesRacingJobChangesAlwaysWriteOneConsistentJob) {
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::thread engine([&] {
        for (int i = 0; !stop; ++i) {
            // The lock is taken afresh in each round and covers all four assignments. Between
            // rounds a save can get in, but it can never see sig-7 beside o-8.
            std::lock_guard lock(f.state.job_lock);
            f.state.job.has_active_job = true;
            f.state.job.current_job_sig = "sig-" + std::to_string(i);
            f.state.job.job_data = json{{"origin", "o-" + std::to_string(i)}, {"destination", "d"}};
            f.state.job.remaining_route_km = i;  // clear_session_state leaves this one alone
        }
    });
    std::thread reader([&] {
        while (!stop) {
            const std::string text = t::read_text(f.ctx.session_file());
            // No file yet, or one just cleared: nothing to judge.
            if (text.empty()) continue;
            // The last argument turns exceptions off. One escaping from a thread would end the
            // whole program, so a torn file comes back as discarded and is counted.
            const json doc = json::parse(text, nullptr, false);
            if (doc.is_discarded()) {
                ++inconsistent;
                continue;
            }
            // Saves made before the engine's first round hold no job and therefore no number.
            if (!doc["has_active_job"].get<bool>()) continue;
            // Cuts off "sig-", so "sig-17" leaves "17". The origin must then be "o-17" and the
            // remaining distance 17.
            const std::string n = doc["current_job_sig"].get<std::string>().substr(4);
            if (doc["job_data"]["origin"] != "o-" + n || doc["remaining_route_km"].get<double>() != std::stod(n))
                ++inconsistent;
        }
    });
    std::vector<std::thread> savers;
    for (int w = 0; w < 3; ++w) {
        // w is captured by value because the loop changes it while the threads are already
        // running.
        savers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                // The third saver clears at i = 9, 19, 29 and 39, so deletions also race the saves
                // and the reader.
                if (w == 2 && i % 10 == 9) session.clear_session_state();
                else session.save_session_state();
            }
        });
    }
    // The savers are finite and are joined first. Only then are the other two told to stop, so the
    // job keeps changing and the file keeps being read for as long as saves run.
    for (auto& s : savers) s.join();
    stop = true;
    engine.join();
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
}
