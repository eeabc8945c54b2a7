// Job submission, the outbox for jobs without a verdict, and speed-infraction reports.
#include <algorithm>
#include <utility>
#include <vector>

#include "backend_fixture.h"

namespace calvora::test {
namespace {

using tracker::backend::BackendServices;
using tracker::backend::JobOutbox;

// Submits delivered jobs and speed infractions to the local server and checks what is sent, what
// the driver is told and what stays in the outbox. A test puts a finished job in the state with
// delivered(), hands over its signature with submit_completed_job() and calls settle(). A reply
// with a verdict closes the job and removes its entry. Without one the entry stays on disk, and
// resend_due_jobs() sends it again once the delay, the driver, the sign-in and the server address
// all allow it. Time moves only through the fake clock.
class JobTest : public BackendFixture {
protected:
    void SetUp() override {
        BackendFixture::SetUp();
        sign_in_state();
        // A default answer for tests that do not care about the reply. Those that do set their own
        // for the same path.
        server.reply("/tracker_job.php", 200, R"({"status":"success","message":"OK"})");
    }
    // The job as the job engine leaves it after a delivery.
    void delivered(Json record, double max_reached = 0.0, bool flagged = false) {
        std::lock_guard lock(state.job_lock);
        // The job is over but its record remains, because the submission reads the record from the
        // state and not from its arguments.
        state.job.has_active_job = false;
        state.job.current_job_sig.clear();
        state.job.job_data = std::move(record);
        state.job.max_speed_reached = max_reached;
        state.job.is_disqualified_for_speed = flagged;
    }
    // Distance, damage and top speed carry more digits than the driver or the server gets to see,
    // so rounding and cutting show up in the checks.
    Json full_record() {
        return Json{{"origin", "Cluj"},     {"destination", "Iași"}, {"origin_company", "Lemn SA"},
                    {"destination_company", "Port"}, {"cargo", "Lemn"}, {"distance", 420.7},
                    {"earnings", 23000.0},  {"truck", "Volvo FH"},   {"damage", 2.345},
                    {"max_speed", 88.04},   {"disqualified", false}};
    }
    Json sent_body() {
        auto seen = server.seen("/tracker_job.php");
        EXPECT_FALSE(seen.empty());
        // An expectation does not stop the helper, so with no request it returns a null value
        // instead of reading the last element of an empty list.
        return seen.empty() ? Json() : Json::parse(seen.back().body);
    }
};

TEST_F(JobTest, SubmissionBodyInOrderWithJobSignatureLast) {
    // 5400 seconds before now gives the 1.5 in drive_time_hours.
    state.shift_start_time = std::optional<double>(clock.now() - 5400.0);
    // The speed kept by the job, 90.26, is above the record's 88.04, so the body and the note both
    // carry 90.3.
    delivered(full_record(), 90.26);
    services->submit_completed_job("Cluj|Iași|Lemn@1700000000");
    settle();
    auto seen = server.seen("/tracker_job.php");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].body,
              R"({"token": "tok", "username": "ion", "password": "pw", "origin": "Cluj", "destination": "Ia\u0219i", )"
              R"("origin_company": "Lemn SA", "destination_company": "Port", "cargo": "Lemn", "distance": 420.7, )"
              R"("earnings": 23000.0, "truck": "Volvo FH", "truck_name": "Volvo FH", "damage": 2.3, "max_speed": 90.3, )"
              R"("disqualified": false, "drive_time_hours": 1.5, )"
              R"x("notes": "\u00cenregistrat prin Calvora Tracker v7.5.1 (Max: 90.3 km/h)", )x"
              R"("job_sig": "Cluj|Ia\u0219i|Lemn@1700000000"})");
    EXPECT_TRUE(view.saw("route_progress|1.000000"));
    EXPECT_TRUE(logged("🏁 Livrare finalizată! Se transmite pe server: Cluj ➔ Iași..."));
}

TEST_F(JobTest, DefaultsAndTheVerdict) {
    // Damage is present but null while most other fields are missing. Both must end as usable
    // defaults, not as an error.
    delivered(Json{{"origin", "A"}, {"destination", "B"}, {"damage", nullptr}}, 97.26);
    // An empty signature is replaced by a made-up one starting with "local-", so that the job can
    // still be told apart from others.
    services->submit_completed_job("");
    settle();
    const Json b = sent_body();
    EXPECT_EQ(b["origin_company"], "");
    EXPECT_EQ(b["cargo"], "Marfă Generală");
    EXPECT_EQ(b["distance"], 500.0);
    EXPECT_EQ(b["earnings"], 15000.0);
    EXPECT_EQ(b["truck"], "Camion Companie");
    EXPECT_EQ(b["truck_name"], "Camion Companie");
    EXPECT_EQ(b["damage"], 0.0);
    // 97.26 is rounded to one decimal, which gives 97.3.
    EXPECT_EQ(b["max_speed"], 97.3);
    EXPECT_EQ(b["disqualified"], true);  // above 95 without a flag
    EXPECT_EQ(b["drive_time_hours"], 0.0);
    EXPECT_EQ(b["job_sig"].get<std::string>().rfind("local-", 0), 0u);

    // The flag alone, or the record's own verdict, also disqualify.
    delivered(Json{{"origin", "A"}, {"destination", "B"}}, 50.0, true);
    services->submit_completed_job("s2");
    settle();
    EXPECT_EQ(sent_body()["disqualified"], true);
}

TEST_F(JobTest, RecordWithoutOriginOrDestinationIsNeverSent) {
    // One record has an empty origin and the next has no destination at all. Both ways of missing
    // must stop the submission.
    delivered(Json{{"origin", ""}, {"destination", "B"}});
    services->submit_completed_job("s");
    delivered(Json{{"origin", "A"}});
    services->submit_completed_job("s");
    settle();
    // No request, no log line and no view call: the refusal comes before any effect the driver
    // could notice.
    EXPECT_TRUE(server.seen().empty());
    EXPECT_TRUE(logs().empty());
    EXPECT_TRUE(view.calls().empty());
}

TEST_F(JobTest, SuccessDialogVariants) {
    // Awarded points bring the reward text, singular for one point. Otherwise recovery kilometres
    // below full points bring the progress text: 2000 - 1500.25 = 499.75, shown as 499.8, and 15 -
    // 12 gives +3. With 2100 km the remainder stops at 0.0 instead of going negative. Full points
    // with no award add nothing.
    struct Case {
        std::string reply;
        std::string tail;
    } cases[] = {
        {R"({"status":"success","message":"Validat","license_points":13,"awarded_points":1})",
         "\n\n🎉 RECOMPENSĂ DEBLOCATĂ: +1 PUNCT PE PERMIS!\nAi atins pragul de 2000 km curați cumulați!"},
        {R"({"status":"success","message":"Validat","license_points":15,"awarded_points":2})",
         "\n\n🎉 RECOMPENSĂ DEBLOCATĂ: +2 PUNCTE PE PERMIS!\nAi atins pragul de 2000 km curați cumulați!"},
        {R"({"status":"success","message":"Validat","license_points":12,"clean_recovery_km":1500.25})",
         "\n\n🛡️ Fond Anduranță Puncte:\n1500.2 / 2000.0 km curați acumulați.\n👉 Mai ai de parcurs: 499.8 km până la "
         "primirea a +3 puncte (până la 15/15)!"},
        {R"({"status":"success","message":"Validat","license_points":14,"clean_recovery_km":2100})",
         "\n\n🛡️ Fond Anduranță Puncte:\n2100.0 / 2000.0 km curați acumulați.\n👉 Mai ai de parcurs: 0.0 km până la "
         "primirea a +1 punct (până la 15/15)!"},
        {R"({"status":"success","message":"Validat","license_points":15})", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        server.reply("/tracker_job.php", 200, c.reply);
        delivered(full_record());
        // A new signature for each case, because the verdict of one job is shown only once and
        // later dialogs would be held back.
        services->submit_completed_job("sig-" + std::to_string(++n));
        settle();
        const auto d = dialogs();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back().kind, "info");
        EXPECT_EQ(d.back().title, "Cursă Finalizată cu Succes!");
        // The distance 420.7 appears as 420: the fraction is cut off, not rounded.
        EXPECT_EQ(d.back().message,
                  "Felicitări!\n\nCursa Cluj ➔ Iași (420 km) a fost validată cu succes în contul tău!" + c.tail)
            << c.reply;
    }
    EXPECT_TRUE(logged("✅ SUCCES: Validat"));
    EXPECT_TRUE(view.saw("job_closed|✅ Cursă finalizată cu succes! Așteptare cursă nouă...|#10b981|Fără încărcătură  |  "
                         "Camion liber de cursă (Conducere Liberă)  |  Radar activ|Cursă Finalizată|#064e3b|#34d399|0.0 KM/H"));
    std::lock_guard lock(state.job_lock);
    // The success reply also empties the record and the top speed, so the next job does not
    // inherit them.
    EXPECT_EQ(state.job.job_data, Json::object());
    EXPECT_DOUBLE_EQ(state.job.max_speed_reached, 0.0);
}

// A broken telemetry block can leave any float as the delivered distance; the dialog shows a
// whole number held to its range (the plain cast of such a value was undefined).
TEST_F(JobTest, SuccessDialogWithADistanceBeyondAWholeNumber) {
    // The limits are those of a signed 64-bit number. 9.9e18 lies only a little above the upper
    // one, about 9.22e18, so the check is not limited to absurdly large values.
    for (const auto& [distance, shown] : std::vector<std::pair<double, std::string>>{
             {3.4e38, "9223372036854775807"}, {-1e300, "-9223372036854775808"}, {9.9e18, "9223372036854775807"}}) {
        Json record = full_record();
        record["distance"] = distance;
        delivered(record);
        services->submit_completed_job("sig-" + std::to_string(distance));
        settle();
        const auto d = dialogs();
        ASSERT_FALSE(d.empty());
        EXPECT_EQ(d.back().message, "Felicitări!\n\nCursa Cluj ➔ Iași (" + shown +
                                        " km) a fost validată cu succes în contul tău!")
            << distance;
    }
}

TEST_F(JobTest, SuccessWithZeroPointsIsASanction) {
    // The status says success, but zero points outrank it: the driver sees only the sanction
    // dialog and is signed out.
    server.reply("/tracker_job.php", 200, R"({"status":"success","license_points":0,"code":"license_suspended"})");
    delivered(full_record(), 0.0, true);
    services->submit_completed_job("sig");
    settle();
    const auto d = dialogs();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].title, "🔴 PERMIS ANULAT (0 PUNCTE)!");
    EXPECT_FALSE(state.is_logged_in.load());
    EXPECT_EQ(hooks.clear_session.load(), 1);
    std::lock_guard lock(hooks.mutex);
    // The speed alert is switched off exactly once, so it does not stay on after the sign-out.
    EXPECT_EQ(hooks.alerts, std::vector<bool>{false});
}

TEST_F(JobTest, RejectedAndOtherStatuses) {
    server.reply("/tracker_job.php", 200, R"({"status":"rejected","message":"Viteză"})");
    delivered(full_record());
    services->submit_completed_job("a");
    settle();
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].kind, "warning");
    EXPECT_EQ(dialogs()[0].title, "Cursă Respinsă!");
    EXPECT_EQ(dialogs()[0].message, "Atenție!\n\nViteză");
    EXPECT_TRUE(logged("❌ CURSĂ RESPINSĂ: Viteză"));
    EXPECT_TRUE(view.saw("job_closed|⚠️ Cursă încheiată. Așteptare cursă nouă...|#ef4444|Fără încărcătură  |  Camion "
                         "liber de cursă  |  Radar activ|Liber de Cursă|#1e293b|#94a3b8|0.0 KM/H"));

    // A disqualified job with any other status is a rejection too.
    server.reply("/tracker_job.php", 200, R"({"status":"queued","message":"Mai târziu"})");
    // The flag on the job decides here, since "queued" is not a verdict by itself.
    delivered(full_record(), 0.0, true);
    services->submit_completed_job("b");
    settle();
    EXPECT_EQ(dialogs().back().message, "Atenție!\n\nMai târziu");

    // A clean job refused without a verdict only logs, and is not sent again.
    server.reply("/tracker_job.php", 400, R"({"message":"Cerere invalidă"})");
    delivered(full_record());
    services->submit_completed_job("c");
    settle();
    // Still the two dialogs from the first two jobs: this refusal adds none.
    EXPECT_EQ(dialogs().size(), 2u);
    EXPECT_TRUE(logged("Răspuns server: Cerere invalidă"));
    // A 400 is a final answer to this request. Keeping the entry would send the same refused body
    // again and again.
    EXPECT_FALSE(services->outbox().contains("c"));

    // A reply that is not an object.
    server.reply("/tracker_job.php", 200, R"(["x"])");
    delivered(full_record());
    services->submit_completed_job("d");
    settle();
    // An array is valid JSON but has no fields to read, so it is reported as an error before any
    // branch looks for a status.
    EXPECT_TRUE(logged("Eroare transmitere telemetrie: răspunsul serverului nu este un obiect JSON"));
}

TEST_F(JobTest, ANewJobStartedMeanwhileKeepsItsFields) {
    // Changing the job inside the handler places the change between sending and reply every time,
    // with no timing luck involved.
    server.on("/tracker_job.php", [&](const httplib::Request&, httplib::Response& res) {
        // The job engine starts the next job while the reply is on its way.
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = true;
        state.job.current_job_sig = "next";
        state.job.job_data = Json{{"origin", "X"}};
        state.job.max_speed_reached = 40.0;
        res.set_content(R"({"status":"success","message":"OK"})", "application/json");
    });
    delivered(full_record());
    services->submit_completed_job("first");
    settle();
    {
        std::lock_guard lock(state.job_lock);
        EXPECT_TRUE(state.job.has_active_job);
        // The reply is for "first" while the state now holds "next". Closing the job without
        // comparing signatures would wipe the running one.
        EXPECT_EQ(state.job.current_job_sig, "next");
        EXPECT_EQ(state.job.job_data, Json({{"origin", "X"}}));
        EXPECT_DOUBLE_EQ(state.job.max_speed_reached, 40.0);
    }
    // Session file and job panel belong to the new job by now, so neither may be cleared on behalf
    // of the old one.
    EXPECT_EQ(hooks.clear_session.load(), 0);
    EXPECT_EQ(view.count_prefix("job_closed|"), 0);
    EXPECT_EQ(dialogs().size(), 1u);  // the driver still learns the result
}

TEST_F(JobTest, NoVerdictKeepsTheJobInTheOutboxAndResendsIt) {
    server.reply("/tracker_job.php", 503, "");
    delivered(full_record(), 0.0, true);
    services->submit_completed_job("sig-1");
    settle();
    // One submission makes three tries while the server answers 503. The outbox still counts them
    // as a single attempt.
    EXPECT_EQ(server.hits("/tracker_job.php"), 3u);
    EXPECT_TRUE(dialogs().empty());  // no substitute reply, no rejection dialog
    EXPECT_TRUE(logged("📤 Serverul nu a răspuns: cursa Cluj ➔ Iași a fost păstrată și va fi retrimisă automat."));

    const auto file = ctx.folders.program / "tracker_outbox.json";
    const std::string text = read_text(file);
    // Neither password nor token may reach the disk. The entry stores only the username, and the
    // credentials are added when the job is sent.
    EXPECT_EQ(text.find("\"pw\""), std::string::npos);
    EXPECT_EQ(text.find("tok"), std::string::npos);
    // The file is written with Windows line endings.
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    const Json doc = Json::parse(text);
    ASSERT_EQ(doc["entries"].size(), 1u);
    EXPECT_EQ(doc["entries"][0]["username"], "ion");
    EXPECT_EQ(doc["entries"][0]["job_sig"], "sig-1");
    EXPECT_EQ(doc["entries"][0]["job"]["origin"], "Cluj");
    EXPECT_FALSE(doc["entries"][0]["job"].contains("password"));

    // Not due yet: nothing is sent.
    server.clear_seen();
    // One second short of the first delay of 30 seconds.
    clock.advance(29.0);
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 0u);

    // Due, still no verdict: the delay doubles.
    clock.advance(1.0);
    services->resend_due_jobs();
    settle();
    // clear_seen() emptied the record above, so these three are the tries of the resend alone.
    EXPECT_EQ(server.hits("/tracker_job.php"), 3u);
    auto entries = services->outbox().entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attempts, 2);  // the delivery's own send, then this one
    // The new delay runs from the time of the failed resend, not from the first one: the second
    // failure gives 60 seconds.
    EXPECT_DOUBLE_EQ(entries[0].next_attempt_at, clock.now() + 60.0);

    // The backend is back: the reply takes the normal branches (here the rejection, the job
    // being disqualified) and the entry leaves the outbox.
    server.reply("/tracker_job.php", 200, R"({"status":"rejected","message":"Respins"})");
    // Exactly the delay and no more: an entry is due at the moment itself, not only after it.
    clock.advance(60.0);
    services->resend_due_jobs();
    settle();
    const auto resent = server.seen("/tracker_job.php");
    ASSERT_FALSE(resent.empty());
    const Json body = Json::parse(resent.back().body);
    // The token and password come from the current sign-in, as the stored entry has neither.
    EXPECT_EQ(body["token"], "tok");
    EXPECT_EQ(body["password"], "pw");
    EXPECT_EQ(body["job_sig"], "sig-1");
    EXPECT_EQ(dialogs().back().title, "Cursă Respinsă!");
    EXPECT_EQ(services->outbox().size(), 0u);
    // The file goes away with its last entry instead of staying behind with an empty list.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Outbox, DelaysDoubleUpToTenMinutes) {
    // 30 seconds doubled per step: 30 * 2^4 = 480, and the next would be 960, so it is held at 600
    // from there on.
    const double expected[] = {30, 60, 120, 240, 480, 600, 600};
    for (int a = 0; a < 7; ++a) EXPECT_DOUBLE_EQ(JobOutbox::delay_after(a), expected[a]) << a;
}

TEST_F(JobTest, OutboxSurvivesARestartAndWaitsForItsDriver) {
    // A 502 counts as no verdict, just like the 503 in the test above, so the job is kept.
    server.on("/tracker_job.php", [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
    delivered(full_record());
    services->submit_completed_job("sig-r");
    settle();
    ASSERT_EQ(services->outbox().size(), 1u);

    // A new program run: the outbox comes back from the file.
    services.reset();
    // The same context means the same folder, so the entry can only have come back through the
    // file.
    services = std::make_unique<BackendServices>(ctx, view, make_hooks(), http);
    ASSERT_EQ(services->outbox().size(), 1u);
    server.reply("/tracker_job.php", 200, R"({"status":"success","message":"Creditat"})");
    // Past the 30 second delay, so in the steps below only the driver and the sign-in can hold the
    // entry back.
    clock.advance(31.0);

    // Another driver signed in: not theirs to send.
    state.username = std::string("maria");
    server.clear_seen();
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 0u);

    // Signed out: nothing either.
    state.username = std::string("ion");
    // The right driver's name is still in the state, but without a sign-in that is not enough.
    state.is_logged_in = false;
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 0u);

    state.is_logged_in = true;
    // Nothing but the sign-in flag changed since the last call, and now the entry goes out.
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 1u);
    EXPECT_EQ(services->outbox().size(), 0u);
    EXPECT_TRUE(logged("✅ SUCCES: Creditat"));
}

// A damaged outbox file is never overwritten silently: it stays beside, what can be read is
// kept, and the driver's log says so.
TEST_F(JobTest, ADamagedOutboxFileIsKeptBesideAndWhatCanBeReadIsKept) {
    const auto file = ctx.folders.program / "tracker_outbox.json";
    // A usable entry, placed below between a bare number and an entry with an empty signature.
    // Reading must skip those two and not give up at the first.
    const std::string good = R"({"username":"ion","job_sig":"s1","job":{"origin":"A","destination":"B"}})";
    struct Case {
        std::string text;
        // How many entries must survive the reading.
        std::size_t kept;
    } cases[] = {
        {"not json", 0},
        {"[]", 0},
        {R"({"entries":[1,)" + good + R"(,{"username":"a","job_sig":"","job":{}}]})", 1},
    };
    for (const auto& c : cases) {
        // Clears the file and its copies from the case before. The clock stands still in this
        // test, so an old copy would have the very name checked next.
        for (const auto& f : std::filesystem::directory_iterator(ctx.folders.program))
            if (f.path().filename().string().rfind("tracker_outbox.json", 0) == 0) std::filesystem::remove(f.path());
        write_text(file, c.text);
        services = std::make_unique<BackendServices>(ctx, view, make_hooks(), http);
        settle();
        EXPECT_EQ(services->outbox().size(), c.kept) << c.text;
        // The suffix is the clock's time cut to whole seconds.
        const auto copy = file.string() + ".broken-" + std::to_string(static_cast<long long>(clock.now()));
        EXPECT_EQ(read_text(copy), c.text) << "the damaged file was not kept beside";
        EXPECT_TRUE(logged("⚠️ Fișierul cu curse în așteptare era deteriorat: a fost păstrat ca tracker_outbox.json.broken-" +
                           std::to_string(static_cast<long long>(clock.now())) + ". Curse recuperate: " +
                           std::to_string(c.kept) + "."))
            << c.text;
        if (c.kept) {
            // The recovered entry must be in the outbox file itself too, not only in memory and in
            // the copy.
            EXPECT_NE(read_text(file).find("\"s1\""), std::string::npos);
        }
    }
}

// The delivered job is on disk before its first send, and it waits there until a verdict.
TEST_F(JobTest, TheJobIsKeptBeforeItsFirstSendUntilAVerdict) {
    const auto file = ctx.folders.program / "tracker_outbox.json";
    std::string on_disk_while_sending;
    server.on("/tracker_job.php", [&](const httplib::Request&, httplib::Response& res) {
        // Reads the file while the request is still being answered, which shows that the entry is
        // not removed as soon as the send begins.
        on_disk_while_sending = read_text(file);
        // The status says unauthorised while the body carries a success, to see which of the two
        // decides.
        res.status = 401;
        res.set_content(R"({"status":"success","message":"Creditat","license_points":14})", "application/json");
    });
    delivered(full_record());
    // Returns the signature under which the job was kept. Submitting with the same one uses that
    // entry and does not add a second.
    ASSERT_EQ(services->keep_delivered_job("sig-k"), std::optional<std::string>("sig-k"));
    EXPECT_NE(read_text(file).find("sig-k"), std::string::npos) << "not kept before the send";
    services->submit_completed_job("sig-k");
    settle();
    EXPECT_NE(on_disk_while_sending.find("sig-k"), std::string::npos);
    // A body naming a verdict wins over its HTTP status.
    EXPECT_EQ(server.hits("/tracker_job.php"), 1u);
    EXPECT_EQ(services->outbox().size(), 0u);
    EXPECT_TRUE(logged("✅ SUCCES: Creditat"));
    // The points from the reply are applied as well, so the whole reply was handled and not just
    // its status.
    EXPECT_EQ(state.license_points.load(), 14);
}

// A stale token: the job waits for the next sign-in, then goes.
TEST_F(JobTest, RefusedSignInKeepsTheJobUntilTheNextSignIn) {
    server.reply("/tracker_job.php", 401, R"({"message":"Token expirat"})");
    delivered(full_record());
    services->submit_completed_job("sig-a");
    settle();
    EXPECT_TRUE(services->outbox().contains("sig-a"));
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(logged("🔑 Serverul a refuzat autentificarea: cursa Cluj ➔ Iași a fost păstrată și va fi retrimisă după "
                       "următoarea conectare."));
    server.reply("/tracker_job.php", 200, R"({"status":"success","message":"Creditat"})");
    // An hour is beyond the longest delay of ten minutes, so only the unchanged sign-in can be
    // what holds the job back.
    clock.advance(3600.0);
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 1u) << "sent again under the same sign-in";
    ++state.sign_in_serial;  // signed in again
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 2u);
    EXPECT_FALSE(services->outbox().contains("sig-a"));
    EXPECT_TRUE(logged("✅ SUCCES: Creditat"));
}

// An entry being sent is never sent again by a resend, and a job's verdict is shown once.
TEST_F(JobTest, OneSendAtATimeAndOneDialogPerJob) {
    // Only the first request triggers the nested resend. Without this guard the second delivery
    // below would trigger one as well.
    bool first = true;
    server.on("/tracker_job.php", [&](const httplib::Request&, httplib::Response& res) {
        if (first) {
            first = false;
            services->resend_due_jobs();  // the heartbeat passing while the delivery's send waits
        }
        res.set_content(R"({"status":"success","message":"Creditat"})", "application/json");
    });
    delivered(full_record());
    services->submit_completed_job("sig-1");
    settle();
    // The entry was in the outbox during the nested call but was marked as being sent, so the
    // resend passed over it.
    EXPECT_EQ(server.hits("/tracker_job.php"), 1u);
    delivered(full_record());
    services->submit_completed_job("sig-1");  // the same job handed over again
    settle();
    // The second hand-over does reach the server, since the first verdict had emptied the outbox.
    // Only its dialog is held back.
    EXPECT_EQ(server.hits("/tracker_job.php"), 2u);
    EXPECT_EQ(dialogs().size(), 1u);
}

// A job belongs to the backend it was delivered for.
TEST_F(JobTest, AJobIsSentOnlyToItsOwnBackend) {
    server.reply("/tracker_job.php", 503, "");
    delivered(full_record());
    services->submit_completed_job("sig-b");
    settle();
    const std::string own = state.server_url.get();
    // The entry stores the address it was delivered for. This is what a later resend compares with
    // the current one.
    EXPECT_EQ(services->outbox().entries().at(0).api_url, own);
    server.reply("/tracker_job.php", 200, R"({"status":"success","message":"Creditat"})");
    server.clear_seen();
    state.server_url = std::string("http://127.0.0.1:9");  // the driver points the tracker elsewhere
    // Long past the delay, so the changed address is the only reason left for not sending.
    clock.advance(3600.0);
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 0u);
    // The driver is told that a job is waiting, since it will not move until the old address is
    // set again.
    EXPECT_TRUE(view.saw("waiting_jobs|📤 Curse livrate în așteptare pentru alt server: 1"));
    state.server_url = own;
    services->resend_due_jobs();
    settle();
    EXPECT_EQ(server.hits("/tracker_job.php"), 1u);
    EXPECT_EQ(services->outbox().size(), 0u);
    // An empty text takes the notice away once nothing is waiting.
    EXPECT_TRUE(view.saw("waiting_jobs|"));
}

// A job that cannot be written to disk is said to be lost on a restart, never "kept".
TEST_F(JobTest, AFailedOutboxWriteIsLoggedAsAFailure) {
    std::filesystem::create_directory(ctx.folders.program / "tracker_outbox.json");  // nothing can replace it
    server.reply("/tracker_job.php", 503, "");
    delivered(full_record());
    services->submit_completed_job("sig-w");
    settle();
    // The first line comes from keeping the job before its send, the second from the send that
    // brought no verdict. Both must own up to the failed write.
    EXPECT_TRUE(logged("⚠️ Cursa Cluj ➔ Iași nu a putut fi salvată pe disc pentru retrimitere: se trimite doar din memorie."));
    EXPECT_TRUE(logged("⚠️ Cursa Cluj ➔ Iași nu a putut fi salvată pe disc pentru retrimitere."));
    // The usual line for an unanswered send says the job was kept, which would be untrue here, so
    // that word may not appear in any line.
    for (const auto& l : logs()) EXPECT_EQ(l.find("păstrată"), std::string::npos) << l;
}

// A reply to a driver who has since signed out never reaches the next driver.
TEST_F(JobTest, RepliesOfAnEndedSignInChangeNothing) {
    server.on("/tracker_job.php", [&](const httplib::Request&, httplib::Response& res) {
        // The request left under the old serial and its reply arrives under a new one. Comparing
        // the two is how a late reply is recognised.
        ++state.sign_in_serial;  // signed out, another driver signed in
        // The next driver's points. The replies carry 3 or 0, so a reply that slipped through
        // would change this number.
        state.license_points = 11;
        res.set_content(R"({"status":"success","message":"Creditat","license_points":3})", "application/json");
    });
    server.on("/tracker_speed_infraction.php", [&](const httplib::Request&, httplib::Response& res) {
        ++state.sign_in_serial;
        res.set_content(R"({"status":"license_suspended","license_points":0,"deducted":3})", "application/json");
    });
    for (const char* status_path : {"/tracker_status.php", "/tracker_live.php"})
        server.on(status_path, [&](const httplib::Request&, httplib::Response& res) {
            ++state.sign_in_serial;
            res.set_content(R"({"license_points":3,"can_access_tracker":false,"code":"banned"})", "application/json");
        });
    delivered(full_record());
    services->submit_completed_job("sig-s");
    settle();
    services->report_speed_infraction(120.0);
    settle();
    services->heartbeat_pass();
    // The live pass has something to send only with tracking on and telemetry connected. Without
    // these flags the test would pass for the wrong reason.
    state.is_tracking = true;
    state.telemetry_connected = true;
    services->live_stream_pass();
    settle();
    // Both requests must have gone out. Otherwise the unchanged state below would prove nothing
    // about the replies.
    EXPECT_EQ(server.hits("/tracker_status.php"), 1u);
    EXPECT_EQ(server.hits("/tracker_live.php"), 1u);
    EXPECT_EQ(state.license_points.load(), 11);
    EXPECT_TRUE(dialogs().empty());
    EXPECT_TRUE(state.is_logged_in.load());
    EXPECT_FALSE(services->outbox().contains("sig-s"));  // the verdict still settles the job
}

class InfractionTest : public JobTest {};

// The job engine marks the job (flag, record, alert, session file) once; the report only reads
// the job as marked and goes out at most every 30 s.
TEST_F(InfractionTest, ReportsTheMarkedJobAtMostEveryThirtySecondsAndChangesNothing) {
    server.reply("/tracker_speed_infraction.php", 200, R"({"status":"success","license_points":12,"deducted":3})");
    const Json record{{"origin", "Cluj"}, {"destination", "Iași"}, {"cargo", "Lemn"}, {"max_speed", 96.5},
                      {"disqualified", true}};
    {
        // The lock lives in its own block so that it is released before the report, which needs to
        // read the same job.
        std::lock_guard lock(state.job_lock);
        state.job.has_active_job = true;
        state.job.current_job_sig = "job-7";
        state.job.is_disqualified_for_speed = true;
        state.job.job_data = record;
    }
    // 96.46 is rounded once to 96.5, and that value appears in the body, in the signature and in
    // the log line.
    services->report_speed_infraction(96.46);
    settle();
    auto seen = server.seen("/tracker_speed_infraction.php");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    // The infraction signature joins the job's signature, the rounded speed and the whole second
    // of the report, so two reports of one job can be told apart.
    EXPECT_EQ(seen[0].body, R"({"username": "ion", "password": "pw", "token": "tok", "speed": 96.5, "origin": "Cluj", )"
                            R"("destination": "Ia\u0219i", "cargo": "Lemn", "infraction_sig": "job-7@96.5@1700000000"})");
    EXPECT_EQ(state.license_points.load(), 12);
    EXPECT_TRUE(logged("📉 SANCȚIUNE SERVER CONFIRMATĂ: -3 puncte pentru viteză (96.5 km/h)! Puncte rămase: 12/15."));
    EXPECT_TRUE(view.saw("licence|12 / 15 PCT|CV-VORA-ION|⚠️ Fond: 0/2000 km (+3 PCT)"));

    clock.advance(20.0);
    // 20 seconds after the first report, so it is dropped.
    services->report_speed_infraction(99.0);
    settle();
    EXPECT_EQ(server.hits("/tracker_speed_infraction.php"), 1u);
    clock.advance(10.0);
    // Exactly 30 seconds after the first report, so it goes out. The dropped one in between did
    // not restart the wait.
    services->report_speed_infraction(97.0);
    settle();
    EXPECT_EQ(server.hits("/tracker_speed_infraction.php"), 2u);
    // Reports at 99 and 97 leave the recorded 96.5 alone: raising the top speed is the job
    // engine's work.
    EXPECT_EQ(state.job_snapshot().job_data, record);
    EXPECT_EQ(hooks.save_session.load(), 0);
    std::lock_guard lock(hooks.mutex);
    EXPECT_TRUE(hooks.alerts.empty());
}

TEST_F(InfractionTest, RepliesAndTheirBranches) {
    // A line is logged only for a real deduction. An "error" reply changes nothing even if it
    // names points, so 15 stays 15. A suspended licence, a suspended status or withdrawn access
    // brings the sanction, with or without a deduction.
    struct Case {
        std::string reply;
        int points_after;
        std::string log;  // empty: no deduction line
        bool sanction;
    } cases[] = {
        {R"({"status":"success","license_points":14,"deducted":1})", 14,
         "📉 SANCȚIUNE SERVER CONFIRMATĂ: -1 punct pentru viteză (100.0 km/h)! Puncte rămase: 14/15.", false},
        {R"({"status":"success","deducted":0})", 15, "", false},
        {R"({"status":"error","license_points":2,"deducted":3})", 15, "", false},
        {R"({"status":"success","license_points":3,"deducted":3,"license_status":"suspended"})", 3,
         "📉 SANCȚIUNE SERVER CONFIRMATĂ: -3 puncte pentru viteză (100.0 km/h)! Puncte rămase: 3/15.", true},
        {R"({"status":"license_suspended","license_points":0,"deducted":2})", 0,
         "📉 SANCȚIUNE SERVER CONFIRMATĂ: -2 puncte pentru viteză (100.0 km/h)! Puncte rămase: 0/15.", true},
        {R"({"status":"success","license_points":9,"can_access_tracker":false})", 9, "", true},
    };
    for (const auto& c : cases) {
        // Undoes the case before: its points and sign-out, and the two times that would otherwise
        // hold back the next report or its dialog.
        state.license_points = 15;
        state.last_speed_infraction_reported = 0.0;
        state.last_sanction_alert_time = 0.0;
        state.is_logged_in = true;
        server.reply("/tracker_speed_infraction.php", 200, c.reply);
        const auto before = dialogs().size();
        // Log and dialogs grow over all the cases, so only what is added after this point is
        // compared.
        const auto lines = logs().size();
        services->report_speed_infraction(100.0);
        settle();
        EXPECT_EQ(state.license_points.load(), c.points_after) << c.reply;
        const auto all = logs();
        const bool has_line = !c.log.empty();
        EXPECT_EQ(std::count(all.begin() + lines, all.end(), c.log), has_line ? 1 : 0) << c.reply;
        EXPECT_EQ(dialogs().size(), before + (c.sanction ? 1 : 0)) << c.reply;
        // A sanction is the only branch that ends the sign-in; a plain deduction leaves the driver
        // signed in.
        EXPECT_EQ(state.is_logged_in.load(), !c.sanction) << c.reply;
    }
}

}  // namespace
}  // namespace calvora::test
