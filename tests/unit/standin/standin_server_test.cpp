// The stand-in's tracker endpoints against the running server: members of every reply,
// the licence rules, sanctions, presence and admin switches taking effect while it runs.
#include <sqlite3.h>

#include "standin_fixture.h"

namespace calvora::tools::standin::test {
namespace {

namespace fs = std::filesystem;

// Drives the running server over HTTP and checks three things: the reply, the rows left in the
// database and the request log. A test usually signs in for a token, sends job, infraction or
// status bodies with it, and then opens a second Store on the same file to see what was kept.
// Admin commands change that file while the server runs, so the next request has to show the new
// state. Time passes only where a test moves the fixture's clock. Several checks compare the raw
// body text, which also fixes the order of members and the form of numbers.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
}

// The body always names ion and his password, whoever owns the token. Tests that pass maria's
// token rely on this: the job is credited to maria, so the token decides the driver and not the
// username. The default speed of 88.2 is below the limit, and the notes text keeps that figure
// even when another max_speed is passed.
json job_body(const std::string& token, const std::string& sig, double distance = 812.4, double max_speed = 88.2,
              bool disqualified = false) {
    return json{{"token", token},         {"username", "ion"},        {"password", "parola-ion"},
                {"origin", "București"},  {"destination", "Cluj-Napoca"}, {"origin_company", "Agrofarm"},
                {"destination_company", "Bitumen"}, {"cargo", "Lapte"}, {"distance", distance},
                {"earnings", 23450.0},    {"truck", "Scania R"},     {"truck_name", "Scania R"},
                {"damage", 1.5},          {"max_speed", max_speed},  {"disqualified", disqualified},
                {"drive_time_hours", 1.25}, {"notes", "Înregistrat prin Calvora Tracker v7.5.1 (Max: 88.2 km/h)"},
                {"job_sig", sig}};
}

using StandinServerTest = StandinFixture;

TEST_F(StandinServerTest, SignInReplyCarriesTokenLicenceAndDriver) {
    const Reply r = post("/api/tracker_auth.php",
                         {{"username", "maria"}, {"password", "parola-maria"}, {"client_version", "7.5.1"}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    const json j = r.object();
    // The ordered JSON type keeps members as they arrived, so this comparison fails on a changed
    // order as well as on a missing or additional member.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"status", "message", "token", "license", "license_number",
                                                    "license_points", "clean_recovery_km", "driver", "is_staff", "rank"}));
    EXPECT_EQ(j["status"], "success");
    EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
    // Comparing the dumped text pins the number forms too: points without a decimal, kilometres as
    // 0.0 even when nothing has been driven.
    EXPECT_EQ(j["license"].dump(), R"({"number":"CV-VORA-0002","points":10,"clean_recovery_km":0.0})");
    EXPECT_EQ(j["driver"].dump(), R"({"username":"maria","driver_code":"CV-VORA-0002"})");
    EXPECT_TRUE(j["license_points"].is_number_integer());
    EXPECT_TRUE(j["clean_recovery_km"].is_number_float());

    // The same path without "/api", and the job endpoint's sign-in fallback (no "origin").
    EXPECT_EQ(post("/tracker_auth.php", {{"username", "ion"}, {"password", "parola-ion"}}).object()["status"], "success");
    // The job endpoint treats a body without a route as a sign-in, so this must answer with the
    // licence and not complain about missing job members.
    const Reply fallback = post("/api/tracker_job.php", {{"username", "ion"}, {"password", "parola-ion"}, {"client_version", "6.4.0"}});
    EXPECT_EQ(fallback.status, 200);
    EXPECT_EQ(fallback.object()["license"]["number"], "CV-VORA-0001");
}

TEST_F(StandinServerTest, SignInRefusals) {
    // An unknown name and a wrong password give the same code, so the reply does not tell which of
    // them was wrong. An empty password counts as missing, while a number as username is a
    // malformed request.
    struct Case {
        json body;
        int status;
        std::string code;
    } cases[] = {
        {{{"username", "ion"}, {"password", "gresit"}}, 401, "invalid_credentials"},
        {{{"username", "nimeni"}, {"password", "parola-ion"}}, 401, "invalid_credentials"},
        {{{"username", "ion"}, {"password", ""}}, 400, "missing_credentials"},
        {{{"username", 7}, {"password", "x"}}, 400, "bad_request"},
    };
    for (const auto& c : cases) {
        const Reply r = post("/api/tracker_auth.php", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.object().value("code", ""), c.code) << c.body.dump();
        EXPECT_EQ(r.object().value("status", ""), "error") << c.body.dump();
        EXPECT_FALSE(r.object().contains("token"));
    }
    // None of these is a JSON object: nothing at all, an array, a cut-off object and a bare
    // string. They go through post_raw because post can send only what a JSON value dumps to.
    for (const char* body : {"", "[1,2]", "{\"username\": ", "\"text\""}) {
        const Reply r = post_raw("/api/tracker_auth.php", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.object()["code"], "bad_request") << body;
    }
}

TEST_F(StandinServerTest, JobIsCreditedExactlyOncePerSignature) {
    const std::string token = sign_in("maria", "parola-maria");
    // Maria starts with 10 points and 0 km, so 812.4 km stays below the 2000 km step and only the
    // kilometre counter should move.
    const Reply first = post("/api/tracker_job.php", job_body(token, "Buc|Cluj|Lapte|1700000000"), token);
    ASSERT_EQ(first.status, 200) << first.body;
    const json j = first.object();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"status", "message", "license_points", "clean_recovery_km",
                                                    "awarded_points", "license_status", "can_access_tracker"}));
    EXPECT_EQ(j["status"], "success");
    EXPECT_EQ(j["message"], "Cursa București ➔ Cluj-Napoca (812 km) a fost validată și creditată.");
    // The message shows whole kilometres, but the credit keeps the decimals.
    EXPECT_DOUBLE_EQ(j["clean_recovery_km"].get<double>(), 812.4);

    // The outbox sends the same job again after a lost reply: same answer, nothing credited twice.
    const Reply again = post("/api/tracker_job.php", job_body(token, "Buc|Cluj|Lapte|1700000000"), token);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.object()["status"], "success");
    EXPECT_EQ(again.object()["duplicate"], true);
    EXPECT_DOUBLE_EQ(again.object()["clean_recovery_km"].get<double>(), 812.4);
    // This is a second connection to the file the server has open. It shows what was committed,
    // independently of what the reply claims.
    Store store(db);
    EXPECT_EQ(store.job_count("maria"), 1);
    EXPECT_DOUBLE_EQ(store.find_driver("maria")->licence.clean_km, 812.4);

    // Another signature is another job.
    post("/api/tracker_job.php", job_body(token, "Buc|Cluj|Lapte|1700009999"), token);
    EXPECT_EQ(store.job_count("maria"), 2);
    // Two credits of 812.4 km make 1624.8. The tolerance allows for the rounding of a
    // floating-point sum.
    EXPECT_NEAR(store.find_driver("maria")->licence.clean_km, 1624.8, 1e-9);
}

TEST_F(StandinServerTest, TwoThousandCleanKilometresGiveBackPoints) {
    // Set just below the step so that a single job crosses it.
    ASSERT_EQ(admin({"driver", "points", "maria", "13", "--clean-km", "1900"}), 0);
    const std::string token = sign_in("maria", "parola-maria");
    // 1900 + 250 = 2150 km. One step of 2000 is spent and 150 km remain; the step is worth 3
    // points, but from 13 only 2 fit under the limit of 15.
    const json j = post("/api/tracker_job.php", job_body(token, "sig-a", 250.0), token).object();
    EXPECT_EQ(j["status"], "success");
    EXPECT_EQ(j["awarded_points"], 2);
    EXPECT_EQ(j["license_points"], 15);
    EXPECT_DOUBLE_EQ(j["clean_recovery_km"].get<double>(), 150.0);
}

// A resent job (its first reply lost) may arrive after the licence changed: the reply carries
// the licence as it is now and awards nothing, and the job stays counted once.
TEST_F(StandinServerTest, RepeatedJobSignatureAnswersWithTheLicenceAsItIsNow) {
    ASSERT_EQ(admin({"driver", "points", "maria", "13", "--clean-km", "1900"}), 0);
    const std::string token = sign_in("maria", "parola-maria");
    const json first = post("/api/tracker_job.php", job_body(token, "sig-award", 250.0), token).object();
    // ASSERT is used for the starting state: without a real award in the first reply, the zero
    // expected later would prove nothing.
    ASSERT_EQ(first["awarded_points"], 2);
    ASSERT_EQ(first["license_points"], 15);
    ASSERT_EQ(admin({"driver", "points", "maria", "11", "--clean-km", "70"}), 0);  // an infraction meanwhile

    // Same signature and same content as the first post, so only the changed licence can make the
    // two replies differ.
    const json again = post("/api/tracker_job.php", job_body(token, "sig-award", 250.0), token).object();
    EXPECT_EQ(again["status"], "success");
    // The first reply's award of 2 is not repeated, because those points were already given. A
    // client that adds up awarded_points would otherwise count them twice.
    EXPECT_EQ(again["awarded_points"], 0);
    EXPECT_EQ(again["license_points"], 11);
    EXPECT_DOUBLE_EQ(again["clean_recovery_km"].get<double>(), 70.0);
    EXPECT_EQ(again["can_access_tracker"], true);
    Store store(db);
    EXPECT_EQ(store.job_count("maria"), 1);
    EXPECT_EQ(store.find_driver("maria")->licence.points, 11);
    // Still the 70 km set by the admin. A second credit would have made it 320.
    EXPECT_DOUBLE_EQ(store.find_driver("maria")->licence.clean_km, 70.0);

    // A rejected job resent stays rejected: a lost verdict never turns into a credit.
    post("/api/tracker_job.php", job_body(token, "sig-fast", 250.0, 120.0), token);
    // The first reply for this signature is thrown away on purpose, as if it had been lost; this
    // is the second attempt.
    const json fast = post("/api/tracker_job.php", job_body(token, "sig-fast", 250.0, 120.0), token).object();
    EXPECT_EQ(fast["status"], "rejected");
    EXPECT_EQ(fast["license_points"], 11);
    // A rejected job is stored too, so the count is 2: the credited one and the fast one, with
    // neither repeat adding a row.
    EXPECT_EQ(store.job_count("maria"), 2);
}

TEST_F(StandinServerTest, JobVerdicts) {
    const std::string token = sign_in("ion", "parola-ion");
    // The limit itself is allowed, so 95.0 succeeds and 95.1 does not. The third row is slow
    // enough but disqualified, which rejects it by itself.
    struct Case {
        double max_speed;
        bool disqualified;
        std::string status;
    } cases[] = {{95.0, false, "success"}, {95.1, false, "rejected"}, {70.0, true, "rejected"}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case needs a signature of its own. With a shared one, the later cases would be
        // answered as repeats of the first.
        const json j = post("/api/tracker_job.php", job_body(token, "v" + std::to_string(n++), 300.0, c.max_speed, c.disqualified),
                            token).object();
        EXPECT_EQ(j["status"], c.status) << c.max_speed;
    }
    // The speed has two decimals to show the rounding in the message: 101.26 is printed as 101.3.
    const json rejected =
        post("/api/tracker_job.php", job_body(token, "v9", 300.0, 101.26, false), token).object();
    EXPECT_EQ(rejected["message"],
              "Cursa București ➔ Cluj-Napoca a fost respinsă: viteză maximă 101.3 km/h (limita companiei este 95 km/h).");
    // Only the accepted job was credited.
    EXPECT_DOUBLE_EQ(Store(db).find_driver("ion")->licence.clean_km, 300.0);
}

TEST_F(StandinServerTest, JobNeedsAValidSessionAndWellTypedMembers) {
    const std::string token = sign_in("ion", "parola-ion");
    json no_auth = job_body("", "x");
    // The empty token alone would not cause a refusal, since the password in the body would be
    // accepted. Both have to be gone for a 401.
    no_auth.erase("password");
    EXPECT_EQ(post("/api/tracker_job.php", no_auth).status, 401);
    // A valid password without a token still works (the tracker sends both).
    json by_password = job_body("", "y");
    EXPECT_EQ(post("/api/tracker_job.php", by_password).object()["status"], "success");

    // Each row spoils one member of an otherwise valid body: wrong types, an empty destination and
    // a negative distance. Text that looks like a number, such as "812", is not converted.
    struct Case {
        const char* key;
        json value;
    } cases[] = {{"distance", "812"}, {"max_speed", json::array()}, {"origin", 5}, {"destination", ""},
                 {"disqualified", "da"}, {"distance", -1.0}, {"job_sig", 12}};
    for (const auto& c : cases) {
        // The signature z can be reused because no refused body is stored. Were one accepted by
        // mistake, the final count would show it.
        json body = job_body(token, "z");
        body[c.key] = c.value;
        const Reply r = post("/api/tracker_job.php", body, token);
        EXPECT_EQ(r.status, 400) << c.key << "=" << c.value.dump();
    }
    // The single row is the job sent with the password. A request answered with 400 must leave
    // nothing behind.
    EXPECT_EQ(Store(db).job_count("ion"), 1);
}

TEST_F(StandinServerTest, InfractionsDeductUntilTheLicenceIsSuspended) {
    // From 5 points the two reports cover both outcomes: 5 to 2 takes the full 3, then 2 to 0
    // takes only the 2 that are left.
    ASSERT_EQ(admin({"driver", "points", "maria", "5", "--clean-km", "800"}), 0);
    const std::string token = sign_in("maria", "parola-maria");
    // There is no infraction_sig here, so sending the same body twice counts as two infractions.
    const json body{{"username", "maria"}, {"password", "parola-maria"}, {"token", token}, {"speed", 104.3},
                    {"origin", "Iași"}, {"destination", "Brașov"}, {"cargo", "Oțel"}};
    const json first = post("/api/tracker_speed_infraction.php", body, token).object();
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"status", "message", "license_points", "deducted",
                                                        "license_status", "can_access_tracker"}));
    EXPECT_EQ(first["status"], "success");
    EXPECT_EQ(first["license_points"], 2);
    EXPECT_EQ(first["deducted"], 3);
    EXPECT_EQ(first["license_status"], "active");
    // The 800 clean kilometres set above are lost with the first infraction, although the licence
    // is still active.
    EXPECT_EQ(Store(db).find_driver("maria")->licence.clean_km, 0.0);

    const json second = post("/api/tracker_speed_infraction.php", body, token).object();
    // The status names the new state of the licence instead of success, yet the deduction was made
    // and is reported below it.
    EXPECT_EQ(second["status"], "license_suspended");
    EXPECT_EQ(second["license_points"], 0);
    EXPECT_EQ(second["deducted"], 2);
    EXPECT_EQ(second["license_status"], "suspended");
    EXPECT_EQ(second["can_access_tracker"], false);
    EXPECT_EQ(second["code"], "license_suspended");

    // From now on the driver is refused everywhere with the sanction.
    const Reply status = post("/api/tracker_status.php", {{"token", token}, {"username", "maria"}}, token);
    // The token was issued before the suspension, so access is judged on each request and not just
    // at sign-in.
    EXPECT_EQ(status.status, 403);
    EXPECT_EQ(status.object()["code"], "license_suspended");
    EXPECT_EQ(status.object()["can_access_tracker"], false);
    // The credentials are correct. The refusal comes from the licence, and no token may be handed
    // out with it.
    const Reply login = post("/api/tracker_auth.php", {{"username", "maria"}, {"password", "parola-maria"}});
    EXPECT_EQ(login.object()["code"], "license_suspended");
    EXPECT_FALSE(login.object().contains("token"));
    EXPECT_EQ(Store(db).infraction_count("maria"), 2);
}

// The tracker resends an infraction report whose reply was lost, with the same signature.
TEST_F(StandinServerTest, InfractionSignatureDeductsOnce) {
    ASSERT_EQ(admin({"driver", "points", "maria", "12", "--clean-km", "300"}), 0);
    const std::string token = sign_in("maria", "parola-maria");
    // Unlike the previous test, this body carries a signature, which is what lets the server
    // recognise a resend.
    json body{{"username", "maria"}, {"password", "parola-maria"}, {"token", token}, {"speed", 104.3},
              {"origin", "Iași"}, {"destination", "Brașov"}, {"cargo", "Oțel"},
              {"infraction_sig", "Iași|Brașov|Oțel|1700000000|104.3|1700000321"}};
    const json first = post("/api/tracker_speed_infraction.php", body, token).object();
    EXPECT_EQ(first["status"], "success");
    EXPECT_EQ(first["deducted"], 3);
    EXPECT_EQ(first["license_points"], 9);

    // The body is unchanged, so this must be answered as the same infraction: the deduction drops
    // to 0 and the points stay at 9.
    const json again = post("/api/tracker_speed_infraction.php", body, token).object();
    // A repeat has the same members as the first reply, so a client needs no special case to read
    // it.
    EXPECT_EQ(keys_of(again), keys_of(first));
    EXPECT_EQ(again["status"], "success");
    EXPECT_EQ(again["deducted"], 0);
    EXPECT_EQ(again["license_points"], 9);
    EXPECT_EQ(again["license_status"], "active");
    EXPECT_EQ(again["can_access_tracker"], true);
    Store store(db);
    EXPECT_EQ(store.infraction_count("maria"), 1);
    EXPECT_EQ(store.find_driver("maria")->licence.points, 9);

    // Another overspeed is another signature; the same text from another driver is that driver's own.
    body["infraction_sig"] = "Iași|Brașov|Oțel|1700000000|101.0|1700000400";
    EXPECT_EQ(post("/api/tracker_speed_infraction.php", body, token).object()["deducted"], 3);
    // The body keeps the signature just used by maria while name, password and token change to
    // ion. A deduction of 3 shows that signatures are told apart per driver.
    const std::string ion = sign_in("ion", "parola-ion");
    body["username"] = "ion";
    body["password"] = "parola-ion";
    body["token"] = ion;
    EXPECT_EQ(post("/api/tracker_speed_infraction.php", body, ion).object()["deducted"], 3);
    // Two for maria: the first signature once, despite its resend, and the second one.
    EXPECT_EQ(store.infraction_count("maria"), 2);
    EXPECT_EQ(store.infraction_count("ion"), 1);

    // A signature of the wrong type is refused and not treated as absent, which would have
    // deducted points without protection from resends.
    body["infraction_sig"] = 17;
    EXPECT_EQ(post("/api/tracker_speed_infraction.php", body, ion).status, 400);
}

TEST_F(StandinServerTest, StoredRequestBodiesKeepNoPasswordOrToken) {
    const std::string token = sign_in("ion", "parola-ion");
    // Both posts must succeed, or there would be no stored body to search and the checks below
    // would mean little.
    ASSERT_EQ(post("/api/tracker_job.php", job_body(token, "sig-secret"), token).object()["status"], "success");
    ASSERT_EQ(post("/api/tracker_speed_infraction.php",
                   {{"username", "ion"}, {"password", "parola-ion"}, {"token", token}, {"speed", 99.5},
                    {"origin", "Iași"}, {"destination", "Brașov"}, {"cargo", "Oțel"}},
                   token)
                  .object()["status"],
              "success");
    // Every byte SQLite keeps: the database and its write-ahead log while the server runs,
    // the database alone once it has closed.
    auto all_bytes = [&] {
        std::string bytes;
        // SQLite may keep fresh writes in the -wal file before they reach the main file, so
        // searching the database alone could miss them. Files that do not exist at the moment are
        // skipped.
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const fs::path f = db.string() + suffix;
            if (fs::exists(f)) bytes += calvora::test::read_text(f);
        }
        return bytes;
    };
    // The first pass searches with the server running, then closes client and server; the second
    // searches what is left on disk. The resets at the end of the second pass find empty pointers
    // and do nothing.
    for (int pass = 0; pass < 2; ++pass) {
        const std::string bytes = all_bytes();
        // A control for the two checks below: finding the city proves that the search reads real
        // job data, since an empty read would pass them as well.
        EXPECT_NE(bytes.find("Cluj-Napoca"), std::string::npos) << "the job body is stored";
        EXPECT_EQ(bytes.find("parola-ion"), std::string::npos) << pass;
        EXPECT_EQ(bytes.find(token), std::string::npos) << pass;
        client.reset();
        server.reset();
    }
    // By now the server is closed. Reading the column through plain SQLite shows the stored text
    // itself, without going through Store.
    for (const char* table : {"jobs", "infractions"}) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // A table name cannot be bound as a statement parameter, so it is joined into the text; it
        // comes only from the fixed list above.
        ASSERT_EQ(sqlite3_prepare_v2(raw, (std::string("SELECT body FROM ") + table).c_str(), -1, &st, nullptr), SQLITE_OK);
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The text pointer is valid only until the next step, so it is parsed into a value of
            // its own at once.
            const json stored = json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            EXPECT_EQ(stored["username"], "ion") << table;
            EXPECT_FALSE(stored.contains("password")) << table;
            EXPECT_FALSE(stored.contains("token")) << table;
            ++rows;
        }
        sqlite3_finalize(st);
        sqlite3_close(raw);
        // Without this count an empty table would skip the loop and pass unnoticed.
        EXPECT_EQ(rows, 1) << table;
    }
}

TEST_F(StandinServerTest, HeartbeatAndLiveReportsMakeTheOnlineList) {
    // Both sign in before the clock moves. The ages checked below run from the reports each driver
    // sends, not from a shared start.
    const std::string ion = sign_in("ion", "parola-ion");
    const std::string maria = sign_in("maria", "parola-maria");
    // Call this moment T. The tracker is open but the game is not, and ion must still count as
    // online.
    const Reply hb = post("/api/tracker_status.php",
                          {{"token", ion}, {"username", "ion"}, {"password", "parola-ion"}, {"game_connected", false},
                           {"is_in_game", 0}, {"game_mode", "Standby"}, {"server_name", "Doar Aplicație Pornită"}},
                          ion);
    ASSERT_EQ(hb.status, 200);
    EXPECT_EQ(hb.body,
              R"({"status":"success","can_access_tracker":true,"license_points":15,"license_number":"CV-VORA-0001",)"
              R"("clean_recovery_km":0.0,"is_staff":false,"rank":"sofer"})");
    // Maria reports at T + 5, which gives the two drivers different ages in the list.
    now = now + 5.0;
    const Reply live = post("/api/tracker_live.php",
                            {{"token", maria}, {"username", "maria"}, {"is_in_game", 1}, {"game_mode", "TruckersMP"},
                             {"server_name", "Simulation 1"}, {"speed", 87}, {"engine_rpm", 1450}, {"gear", 11},
                             {"fuel_level", 512.3}, {"truck_damage", 2.5}, {"has_active_job", 1},
                             {"cargo_name", "Lapte"}, {"origin_city", "Iași"}, {"destination_city", "Brașov"},
                             {"origin_company", "A"}, {"destination_company", "B"}, {"truck_name", "Volvo FH"},
                             {"job_progress", 42.6}, {"pos_x", -1234.5}, {"pos_z", 876.25}, {"heading", 270.0},
                             {"is_paused", false}},
                            maria);
    ASSERT_EQ(live.status, 200);
    // The live reply is shorter than the heartbeat's and calls the points driver_points, not
    // license_points.
    EXPECT_EQ(live.body, R"({"status":"success","driver_points":10,"clean_recovery_km":0.0})");

    now = now + 3.0;
    // Asked at T + 8, so maria was last seen 3 s ago and ion 8 s ago.
    const Reply list = get("/api/tracker_online_drivers.php", ion);
    ASSERT_EQ(list.status, 200);
    const json j = list.object();
    EXPECT_EQ(j["status"], "success");
    EXPECT_EQ(j["total_online"], 2);
    ASSERT_EQ(j["drivers"].size(), 2u);
    // The whole entry is compared, which also shows what the list leaves out: the position,
    // heading, fuel, damage and companies that maria's report contained.
    EXPECT_EQ(j["drivers"][0].dump(),
              R"({"username":"maria","driver_code":"CV-VORA-0002","is_in_game":true,"is_moving":true,"speed":87,)"
              R"("game_mode":"TruckersMP","truck_name":"Volvo FH","server_name":"Simulation 1","origin_city":"Iași",)"
              R"("destination_city":"Brașov","cargo_name":"Lapte","job_progress":42.6,"last_seen_sec":3})");
    EXPECT_EQ(j["drivers"][1]["username"], "ion");
    EXPECT_EQ(j["drivers"][1]["is_in_game"], false);
    EXPECT_EQ(j["drivers"][1]["last_seen_sec"], 8);

    // Online means seen in the last 30 s.
    now = now + 23.5;  // ion last seen 31.5 s ago, maria 26.5 s ago
    // Reading the list does not count as being seen. Ion asked for it at T + 8, which would be
    // only 23.5 s ago, yet he has dropped out, because his last heartbeat was at T.
    const json later = get("/api/tracker_online_drivers.php", ion).object();
    EXPECT_EQ(later["total_online"], 1);
    EXPECT_EQ(later["drivers"][0]["username"], "maria");

    // Leaving the game clears the live details; the closing notice takes the driver off the list.
    post("/api/tracker_status.php", {{"token", maria}, {"is_in_game", 0}, {"game_mode", "Standby"}}, maria);
    // Maria's heartbeat has just renewed her place, so she is still listed; only the route and
    // movement from her live report are gone.
    const json standby = get("/api/tracker_online_drivers.php", ion).object();
    EXPECT_EQ(standby["drivers"][0]["is_moving"], false);
    EXPECT_EQ(standby["drivers"][0]["origin_city"], "");
    // The notice works at once. By age alone she would have stayed on the list for another 30 s.
    post("/api/tracker_status.php", {{"token", maria}, {"action", "offline"}, {"is_closing", 1}}, maria);
    EXPECT_EQ(get("/api/tracker_online_drivers.php", ion).object()["total_online"], 0);

    // The list needs a session.
    EXPECT_EQ(get("/api/tracker_online_drivers.php").status, 401);
    // A token the server never issued is refused just like a missing one.
    EXPECT_EQ(get("/api/tracker_online_drivers.php", "f00").status, 401);
}

TEST_F(StandinServerTest, AdminSwitchesChangeTheRunningServer) {
    const std::string token = sign_in("ion", "parola-ion");
    const json hb{{"token", token}, {"username", "ion"}, {"password", "parola-ion"}, {"is_in_game", 0}};
    // Proves that the heartbeat works before any switch is thrown, so the later refusals can only
    // come from the admin commands.
    ASSERT_EQ(post("/api/tracker_status.php", hb, token).status, 200);

    // Maintenance: 503 with the code on every tracker exchange, sign-in included.
    ASSERT_EQ(admin({"maintenance", "on", "--message", "Revenim la 18:00."}), 0);
    const Reply m = post("/api/tracker_status.php", hb, token);
    EXPECT_EQ(m.status, 503);
    // This body has no can_access_tracker member: maintenance is a state of the whole service and
    // says nothing about the driver's licence.
    EXPECT_EQ(m.body, R"({"status":"maintenance","code":"tracker_maintenance","message":"Revenim la 18:00."})");
    EXPECT_EQ(post("/api/tracker_live.php", hb, token).status, 503);
    // The credentials are right, so the code shows that maintenance is reported instead of a
    // successful sign-in.
    EXPECT_EQ(post("/api/tracker_auth.php", {{"username", "ion"}, {"password", "parola-ion"}}).object()["code"],
              "tracker_maintenance");
    EXPECT_EQ(post("/api/tracker_job.php", job_body(token, "m"), token).status, 503);
    // Switched on again without a message. The standard text must return, so the custom one from
    // the earlier command is not kept.
    ASSERT_EQ(admin({"maintenance", "on"}), 0);
    EXPECT_EQ(post("/api/tracker_status.php", hb, token).object()["message"],
              "Aplicația este oprită temporar pentru actualizare de către conducere.");
    ASSERT_EQ(admin({"maintenance", "off"}), 0);
    // The token from the start still works, so maintenance does not end sessions.
    EXPECT_EQ(post("/api/tracker_status.php", hb, token).status, 200);

    // Sanctions from the admin, and their end.
    struct Case {
        // The first row gives its own message, which must reach the driver unchanged. The other
        // two give none and expect the standard text for their code.
        std::vector<std::string> cmd;
        std::string code;
        std::string message;
    } cases[] = {
        {{"driver", "ban", "ion", "--message", "Cont închis."}, "banned", "Cont închis."},
        {{"driver", "suspend", "ion"}, "suspended", "Contul tău a fost suspendat de conducerea Calvora."},
        {{"driver", "points", "ion", "0"}, "license_suspended",
         "Permisul tău a ajuns la 0 puncte și a fost suspendat. Contactează conducerea."},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(admin(c.cmd), 0);
        const Reply r = post("/api/tracker_status.php", hb, token);
        // The same heartbeat and token are used each time, so the admin command is the only thing
        // that changed.
        EXPECT_EQ(r.status, 403) << c.code;
        EXPECT_EQ(r.object()["code"], c.code);
        EXPECT_EQ(r.object()["message"], c.message);
        EXPECT_EQ(r.object()["can_access_tracker"], false);
        // Two commands, because the cases block the driver in two ways: restore lifts a ban or
        // suspension, and the points command undoes the licence at 0. Each case then starts from
        // an active driver with 15 points.
        ASSERT_EQ(admin({"driver", "restore", "ion"}), 0);
        ASSERT_EQ(admin({"driver", "points", "ion", "15"}), 0);
    }
    // Changes that are not sanctions show up at once as well, here with a fractional kilometre
    // value.
    ASSERT_EQ(admin({"driver", "points", "ion", "7", "--clean-km", "55.5"}), 0);
    const json ok = post("/api/tracker_status.php", hb, token).object();
    EXPECT_EQ(ok["license_points"], 7);
    EXPECT_DOUBLE_EQ(ok["clean_recovery_km"].get<double>(), 55.5);
}

TEST_F(StandinServerTest, RequestLogNamesTheDriverButNoSecret) {
    const std::string token = sign_in("ion", "parola-ion");
    post("/api/tracker_status.php", {{"token", token}, {"username", "ion"}, {"password", "parola-ion"}}, token);
    // The wrong password is unlike any real one, so the search below can tell whether refused
    // credentials are logged.
    post("/api/tracker_auth.php", {{"username", "ion"}, {"password", "gresit-123"}});
    const auto lines = log();
    // ASSERT has to stop the test here, because the checks after the loop index lines[1] and
    // lines[2]. The expected order is sign-in, status, failed sign-in.
    ASSERT_GE(lines.size(), 3u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("parola-ion"), std::string::npos) << l;
        EXPECT_EQ(l.find("gresit-123"), std::string::npos) << l;
        EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
    EXPECT_NE(lines[1].find("POST /api/tracker_status.php 200"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("user=ion"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" 401 "), std::string::npos) << lines[2];
}

TEST_F(StandinServerTest, UnknownAddressesAreJson404) {
    const Reply r = get("/api/tracker_nothing.php");
    EXPECT_EQ(r.status, 404);
    // Even for an unknown path the body is JSON with a status, so a client can read it like any
    // other error.
    EXPECT_EQ(r.object()["status"], "error");
    EXPECT_EQ(get("/api/downloads/7.6.0/calvora_tracker").status, 404);
    // %2F stands for an encoded slash, so the name decodes to ../../standin.db. The answer must be
    // the same 404 as for a download that does not exist.
    EXPECT_EQ(get("/api/downloads/..%2F..%2Fstandin.db/x").status, 404);
}

}  // namespace
}  // namespace calvora::tools::standin::test
