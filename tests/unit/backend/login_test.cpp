// Sign-in against a local server, sign-out, and the licence display's values.
#include "backend_fixture.h"

namespace calvora::test {
namespace {

using tracker::backend::compute_licence_display;
using tracker::backend::LicenceInput;
using tracker::backend::LoginFields;

// Tests that need a server answer go through sign_in, while those for empty fields, an unreachable
// server and sign-out call services directly. One fixture serves a whole test body, so state, view
// lines and dialogs pile up over repeated sign-ins in a loop.
class LoginTest : public BackendFixture {
protected:
    // Signs in with the given reply from /tracker_auth.php, runs the worker and its posts,
    // then stops the loops the sign-in started.
    void sign_in(const std::string& auth_reply, LoginFields fields = {"ion", "pw", std::nullopt},
                 bool auto_resume = false, int status = 200) {
        // The reply has to be registered before do_login, because the worker may send its request
        // as soon as it starts.
        server.reply("/tracker_auth.php", status, auth_reply);
        services->do_login(auto_resume, fields);
        // The worker is joined before the posted work runs. In the other order run_posted could
        // find the queue still empty, and the screen changes a test looks for would be missing.
        threads.join_all();
        ui.run_posted();
        stop_loops();
        settle();
    }
};

TEST_F(LoginTest, EmptyFieldsNeverReachTheNetwork) {
    // A name of spaces only counts as empty, just like a password of zero length. Each bad pair is
    // tried in both modes, so do_login runs four times.
    for (bool auto_resume : {false, true}) {
        services->do_login(auto_resume, LoginFields{"  ", "pw", true});
        services->do_login(auto_resume, LoginFields{"ion", "", true});
    }
    settle();
    EXPECT_TRUE(server.seen().empty());
    // The message line appears in both modes, giving 2 x 2 = 4, whereas the dialog is kept for
    // calls with auto_resume false, giving 2. An unattended start must not leave a dialog waiting
    // for someone.
    EXPECT_EQ(view.count_prefix("login_message|⚠️ Introdu utilizatorul și parola contului!|#ffaa00"), 4);
    const auto d = dialogs();
    ASSERT_EQ(d.size(), 2u);  // attended only
    EXPECT_EQ(d[0].title, "Autentificare");
    EXPECT_EQ(d[0].message, "Introduceți utilizatorul și parola de pe site!");
}

TEST_F(LoginTest, WireFormatAndAcceptedSignIn) {
    sign_in(R"({"status":"success","token":"T-1","license":{"number":"CV-7","points":12,"clean_recovery_km":150.5}})",
            {"  ion  ", " pw ", true});
    const auto seen = server.seen("/tracker_auth.php");
    ASSERT_EQ(seen.size(), 1u);
    // The whole body is compared as text, so key order and the space after each colon and comma
    // are part of the contract. It also shows that both fields are trimmed: "  ion  " becomes
    // "ion" and " pw " becomes "pw".
    EXPECT_EQ(seen[0].body, R"({"username": "ion", "password": "pw", "client_version": "7.5.1"})");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    // The job endpoint is only a fallback, so an accepted answer from the first address must not
    // lead to a second request.
    EXPECT_EQ(server.hits("/tracker_job.php"), 0u);

    EXPECT_EQ(state.api_token.get(), "T-1");
    EXPECT_EQ(state.username.get(), "ion");
    EXPECT_EQ(state.password.get(), "pw");
    EXPECT_EQ(state.license_number.get(), "CV-7");
    EXPECT_EQ(state.license_points.load(), 12);
    EXPECT_DOUBLE_EQ(state.clean_recovery_km.load(), 150.5);
    EXPECT_TRUE(state.is_logged_in.load());
    // The save count is exact, but tracking gets only a lower bound, since a heartbeat pass also
    // calls start_tracking when it finds tracking not running.
    EXPECT_EQ(hooks.save_config.load(), 1);
    EXPECT_GE(hooks.start_tracking.load(), 1);

    EXPECT_TRUE(view.saw("login_message|⏳ Se verifică contul pentru @ion...|#00f0ff"));
    EXPECT_TRUE(view.saw("login_button|⏳ SE AUTENTIFICĂ...|off|-|-"));
    EXPECT_TRUE(view.saw("app_screen"));
    EXPECT_TRUE(view.saw("active_driver|@ion"));
    EXPECT_TRUE(view.saw("login_message|Conectat cu succes.|#34d399"));
    EXPECT_TRUE(view.saw("logout_button|-|on|#121929|#cbd5e1"));
    // The gain is the missing points, 15 - 12 = 3. The distance 150.5 is shown as 150, while the
    // table in PointsStatusAndCode turns 1234.6 into 1235, so neither plain truncation nor
    // rounding halves up would satisfy both tests.
    EXPECT_TRUE(view.saw("licence|12 / 15 PCT|CV-7|⚠️ Fond: 150/2000 km (+3 PCT)"));
    EXPECT_TRUE(logged("✓ Autentificare reușită pentru @ion! Permis: CV-7 (12 Puncte)."));
    EXPECT_TRUE(dialogs().empty());
}

// The job reply says status error, so it is the message about the distance that makes it count as
// a sign-in. The 404 from the first endpoint triggers the second request, and the message in its
// body is not shown as a refusal.
TEST_F(LoginTest, NotFoundFallsBackToJobEndpointWhereDistantaMessageSignsIn) {
    server.reply("/tracker_job.php", 200, R"({"status":"error","message":"Distanța a fost înregistrată","token":"J"})");
    sign_in(R"({"message":"nu aici"})", {"ion", "pw", true}, false, 404);
    const auto auth = server.seen("/tracker_auth.php");
    const auto job = server.seen("/tracker_job.php");
    ASSERT_EQ(auth.size(), 1u);
    ASSERT_EQ(job.size(), 1u);
    // The fallback must resend the same credentials in the same form, so the two bodies are
    // compared with each other and not with a literal.
    EXPECT_EQ(job[0].body, auth[0].body);
    EXPECT_TRUE(state.is_logged_in.load());
    EXPECT_EQ(state.api_token.get(), "J");
    // With no licence fields in the reply, the log line prints "Activ" where the number would
    // stand and the full 15 points.
    EXPECT_TRUE(logged("✓ Autentificare reușită pentru @ion! Permis: Activ (15 Puncte)."));
}

TEST_F(LoginTest, LicenceFieldsAndTheirFallbacks) {
    // Values inside "license" win over the top-level ones, and a null "license" counts as absent.
    // A nested 0 for points is a real value and is kept, but a nested null falls through to the
    // top-level 7. The distance differs: a nested null gives 0.0 even though 500 stands at the top
    // level. An empty nested number falls through to "CV-1", and points sent as the string "11"
    // are converted.
    struct Case {
        std::string reply;
        std::string number;
        int points;
        double clean;
    } cases[] = {
        {R"({"status":"success"})", "", 15, 0.0},
        {R"({"status":"success","license":null,"license_points":9,"license_number":"X","clean_recovery_km":12.5})", "X", 9, 12.5},
        {R"({"status":"success","license":{"points":0},"license_points":7})", "", 0, 0.0},
        {R"({"status":"success","license":{"points":null},"license_points":7})", "", 7, 0.0},
        {R"({"status":"success","license":{"clean_recovery_km":null},"clean_recovery_km":500})", "", 15, 0.0},
        {R"({"status":"success","license":{"number":""},"license_number":"CV-1","clean_recovery_km":321.5})", "CV-1", 15, 321.5},
        {R"({"status":"success","license":{"points":"11"}})", "", 11, 0.0},
    };
    for (const auto& c : cases) {
        // The odd starting value makes the 0.0 rows meaningful: it proves that sign-in writes the
        // distance even when the reply has none, instead of leaving what an earlier account had.
        state.clean_recovery_km = 999.0;
        sign_in(c.reply);
        EXPECT_EQ(state.license_number.get(), c.number) << c.reply;
        EXPECT_EQ(state.license_points.load(), c.points) << c.reply;
        EXPECT_DOUBLE_EQ(state.clean_recovery_km.load(), c.clean) << c.reply;
    }
}

TEST_F(LoginTest, RememberUntickedSignsInButKeepsNoPassword) {
    sign_in(R"({"status":"success","token":"T"})", {"ion", "pw", false});
    EXPECT_TRUE(state.is_logged_in.load());
    EXPECT_EQ(state.password.get(), "");
    // The hook keeps the password as it stood when the configuration was saved. Checking state
    // alone would not notice a password cleared only after it had been written out.
    EXPECT_EQ(hooks.password_at_save, "");
}

TEST_F(LoginTest, RefusalsChooseTheirDialog) {
    // "message" is the dialog text and "shown" is what the login line and the log carry. They
    // differ only for maintenance, where the dialog wraps the server's text in a heading and a
    // closing sentence. An empty reply falls back to the default message.
    struct Case {
        std::string reply;
        std::string kind, title, message, shown;
    } cases[] = {
        {R"({"status":"error","code":"tracker_maintenance","message":"Update"})", "warning", "Tracker Oprit pentru Update",
         "🛠️ MENTENANȚĂ & UPDATE TRACKER:\n\nUpdate\n\nConducerea a oprit temporar aplicația pentru actualizare.", "Update"},
        {R"({"code":"banned","message":"Ai fost banat"})", "error", "Cont Banat!", "Ai fost banat", "Ai fost banat"},
        {R"({"code":"other","message":"Parolă greșită"})", "warning", "Acces Restricționat", "Parolă greșită",
         "Parolă greșită"},
        {R"({})", "warning", "Acces Restricționat", "Eroare autentificare!", "Eroare autentificare!"},
    };
    for (const auto& c : cases) {
        for (bool auto_resume : {false, true}) {
            // Dialogs accumulate over all eight sign-ins, so each pass is judged by the growth
            // since this count and not by the total.
            const auto before = dialogs().size();
            sign_in(c.reply, {"ion", "pw", true}, auto_resume);
            EXPECT_FALSE(state.is_logged_in.load());
            EXPECT_TRUE(view.saw("login_message|❌ " + c.shown + "|#ff003c"));
            EXPECT_TRUE(view.saw("login_button|🎮  CONECTARE & LANSEAZĂ COCKPIT ➔|on|-|-"));
            EXPECT_TRUE(logged("⚠️ " + c.shown));
            const auto d = dialogs();
            // An automatic sign-in that is refused still updates the message, the button and the
            // log; only the dialog is left out.
            if (auto_resume) {
                EXPECT_EQ(d.size(), before) << c.reply;
            } else {
                ASSERT_EQ(d.size(), before + 1) << c.reply;
                EXPECT_EQ(d.back().kind, c.kind);
                EXPECT_EQ(d.back().title, c.title);
                EXPECT_EQ(d.back().message, c.message);
            }
        }
    }
    EXPECT_EQ(hooks.save_config.load(), 0);  // nothing stored on a refusal
}

TEST_F(LoginTest, UnreachableServerIsARefusalWithTheDefaultMessage) {
    // Nothing is expected to listen on this port, so the attempt ends without any status or body.
    // That takes the refusal path with its default text, not the "Eroare Conexiune" dialog that
    // malformed replies lead to.
    state.server_url = std::string("http://127.0.0.1:1");
    services->do_login(false, LoginFields{"ion", "pw", true});
    settle();
    EXPECT_FALSE(state.is_logged_in.load());
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].title, "Acces Restricționat");
    EXPECT_EQ(dialogs()[0].message, "Eroare autentificare!");
}

TEST_F(LoginTest, MalformedRepliesTakeTheFailurePath) {
    // All four are valid JSON sent with status 200, but with the wrong shape: a list instead of a
    // record, a string as licence, points that are no number, and a numeric message. Each must end
    // in the error dialog without signing in, even where status says success.
    for (const char* reply : {R"([1,2])", R"({"status":"success","license":"x"})",
                              R"({"status":"success","license":{"points":"many"}})", R"({"message":5})"}) {
        const auto before = dialogs().size();
        sign_in(reply);
        EXPECT_FALSE(state.is_logged_in.load()) << reply;
        const auto d = dialogs();
        ASSERT_EQ(d.size(), before + 1) << reply;
        EXPECT_EQ(d.back().kind, "error");
        EXPECT_EQ(d.back().title, "Eroare Conexiune");
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // check. The error detail that follows is left open.
        EXPECT_EQ(d.back().message.rfind("Nu s-a putut contacta serverul: ", 0), 0u);
    }
    EXPECT_EQ(view.count_prefix("login_message|❌ Eroare rețea: "), 4);
    EXPECT_EQ(hooks.save_config.load(), 0);
}

TEST_F(LoginTest, LogoutAsksThenClearsTheAccount) {
    // With neither a sign-in nor a stored user name there is nothing to leave, so the call only
    // informs and does not ask.
    services->do_logout();
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].message, "Nu ești autentificat în niciun cont.");

    // A stored user name without a sign-in still asks; "no" changes nothing.
    state.username = std::string("ion");
    // The answer is set before the call because do_logout puts its question and acts on the reply
    // within the same call.
    prompt.answer = false;
    services->do_logout();
    EXPECT_EQ(state.username.get(), "ion");
    EXPECT_EQ(dialogs().back().kind, "ask");

    prompt.answer = true;
    // The account is placed straight into state without a request, which is what lets the last
    // check of this test demand an empty server log.
    sign_in_state("ion", "tok");
    state.license_points = 9;
    state.clean_recovery_km = 77.0;
    state.heartbeat_active = true;
    services->do_logout();
    EXPECT_FALSE(state.is_logged_in.load());
    EXPECT_FALSE(state.heartbeat_active.load());
    EXPECT_EQ(state.username.get(), "");
    EXPECT_EQ(state.password.get(), "");
    EXPECT_EQ(state.api_token.get(), "");
    EXPECT_EQ(state.license_points.load(), 15);
    // Points go back to the full 15, but the recovery distance survives the sign-out. Resetting it
    // along with the other fields would break this expectation.
    EXPECT_DOUBLE_EQ(state.clean_recovery_km.load(), 77.0);
    // The count covers all three do_logout calls, so it also proves that the notice and the
    // declined question saved nothing.
    EXPECT_EQ(hooks.save_config.load(), 1);
    EXPECT_EQ(hooks.clear_session.load(), 1);
    EXPECT_EQ(hooks.close_phone.load(), 1);
    EXPECT_TRUE(view.saw("connection|● TELEMETRIE: STANDBY|#7a8fa9|-"));
    EXPECT_TRUE(view.saw("driver_status|Neconectat|#64748b"));
    EXPECT_TRUE(view.saw("sidebar|@sofer|GUEST // STANDBY|CV"));
    EXPECT_TRUE(view.saw("login_button|🎮  CONECTARE & LANSEAZĂ COCKPIT ➔|on|#dc2626|#ffffff"));
    EXPECT_TRUE(view.saw("logout_button|-|off|#121929|#64748b"));
    // The text still names the account although state.username is empty by now, so do_logout has
    // to take a copy of the name before clearing it.
    EXPECT_TRUE(view.saw("login_message|🚪 Te-ai deconectat din contul @ion.|#94a3b8"));
    EXPECT_TRUE(logged("🚪 Deconectare reușită din contul @ion!"));
    EXPECT_EQ(dialogs().back().message,
              "Te-ai deconectat cu succes din contul @ion!\nAcum te poți autentifica cu un alt cont de șofer.");
    EXPECT_TRUE(server.seen().empty());  // sign-out sends nothing
}

TEST(LicenceDisplay, PointsStatusAndCode) {
    // Points above 15 are shown as 15, and 0 or less as suspended. In between, the gain is the
    // missing points but at most 3: 14 gives +1, 10 gives +3 and not +5. A given number is used as
    // the code; otherwise the code takes the first eight characters of the name in capitals, so
    // "alexandru_popescu" ends in ALEXANDR. "admin" has a fixed code, and no name gives "--".
    struct Case {
        long long points;
        double clean;
        std::string user, number;
        std::string points_text, colour, status, code;
    } cases[] = {
        {20, 0, "ion", "", "15 / 15 PCT", "#10b981", "", "CV-VORA-ION"},
        {15, 0, "admin", "", "15 / 15 PCT", "#10b981", "", "CV-VORA-0001"},
        {14, 1234.6, "alexandru_popescu", "", "14 / 15 PCT", "#f59e0b", "⚠️ Fond: 1235/2000 km (+1 PCT)", "CV-VORA-ALEXANDR"},
        {10, 0, "ion", "CV-9", "10 / 15 PCT", "#f59e0b", "⚠️ Fond: 0/2000 km (+3 PCT)", "CV-9"},
        {1, 2000, "ștefan", "", "1 / 15 PCT", "#f59e0b", "⚠️ Fond: 2000/2000 km (+3 PCT)", "CV-VORA-ȘTEFAN"},
        {0, 0, "", "", "SUSPENDAT", "#f43f5e", "🔴 Permis Suspendat", "--"},
        {-2, 0, "ion", "", "SUSPENDAT", "#f43f5e", "🔴 Permis Suspendat", "CV-VORA-ION"},
    };
    for (const auto& c : cases) {
        LicenceInput in;
        in.username = c.user;
        in.license_no = c.number;
        in.points = c.points;
        in.clean_km = c.clean;
        const auto d = compute_licence_display(in);
        EXPECT_EQ(d.points_text, c.points_text) << c.points;
        EXPECT_EQ(d.points_colour, c.colour) << c.points;
        EXPECT_EQ(d.status_colour, c.colour) << c.points;
        EXPECT_EQ(d.status_text, c.status) << c.points;
        EXPECT_EQ(d.licence_code, c.code) << c.points;
        // The sidebar uses the raw points and not the limited ones, so the first row reads 20 PCT
        // here while its points text says 15 / 15.
        EXPECT_EQ(d.sidebar_rank, "ȘOFER DE ELITĂ // " + std::to_string(c.points) + " PCT");
    }
}

TEST(LicenceDisplay, ConnectionRowsAndSidebar) {
    LicenceInput in;
    in.stored_username = "șofer1";
    auto d = compute_licence_display(in);
    EXPECT_EQ(d.conn_text, "● TELEMETRIE: STANDBY");
    EXPECT_EQ(d.mode_icon, "⏸️");
    EXPECT_EQ(d.link.text, "Așteptare SDK");
    EXPECT_EQ(d.sidebar_user, "@șofer1");
    // The avatar is the first two characters in capitals, counted as characters and not bytes: "Ș"
    // alone takes two bytes in UTF-8, so cutting by bytes would lose the "O".
    EXPECT_EQ(d.avatar, "ȘO");

    in.telemetry_connected = true;
    // The mode is given in lower case on purpose: it must still be recognised and shown with its
    // proper spelling, "TruckersMP".
    in.game = {true, "truckersmp", "Simulation 1"};
    d = compute_licence_display(in);
    EXPECT_EQ(d.conn_text, "● TRUCKERSMP CONECTAT");
    EXPECT_EQ(d.conn_capsule_border, "#1e3a8a");
    EXPECT_EQ(d.mode_text, "TruckersMP");
    EXPECT_EQ(d.link.dot_colour, "#10b981");
    EXPECT_EQ(d.link.text, "ETS2 SDK");

    in.game = {true, "Singleplayer", ""};
    d = compute_licence_display(in);
    EXPECT_EQ(d.conn_text, "● SINGLEPLAYER CONECTAT");
    EXPECT_EQ(d.mode_pill_background, "#064e3b");

    // Telemetry is still connected at this point, so being in the game is a second condition for
    // leaving standby.
    in.game.is_in_game = false;
    EXPECT_EQ(compute_licence_display(in).conn_text, "● TELEMETRIE: STANDBY");

    LicenceInput empty;
    d = compute_licence_display(empty);
    EXPECT_EQ(d.sidebar_user, "@sofer");
    EXPECT_EQ(d.avatar, "CV");
}

}  // namespace
}  // namespace calvora::test
