// The application object (offscreen) against bad input: a backend that answers garbage, a
// settings file that is a folder, a session file with values of the wrong type, and a drivers
// list of 10,000 entries. The window keeps answering, shows the fallback texts, and nothing
// crashes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/calvora_gaming_app.h"
#include "app_fixture.h"
#include "local_server.h"
#include "test_env.h"
#include "ui/look.h"

namespace {

namespace fs = std::filesystem;
using calvora::tracker::app::CalvoraGamingApp;
using Json = nlohmann::json;

// The tests compare these texts as whole strings, so a change of wording in the window has to be
// repeated here.
const QString SIGN_IN_TEXT = QStringLiteral("🎮  CONECTARE & LANSEAZĂ COCKPIT ➔");
const QString ROUTE_PLACEHOLDER = QStringLiteral("Porniți Euro Truck Simulator 2 / TruckersMP și preluați o misiune.");
const QString CARGO_PLACEHOLDER = QStringLiteral("Marfă: -- | Distanță: -- km | Recompensă: -- €");
const QString LOADING = QStringLiteral("Se încarcă lista de colegi conectați...");

// Longest pause between two turns of the event loop while `cond` is awaited: a window that
// freezes shows it here.
struct Responsiveness {
    // The timer can fire only when the event loop turns, so a blocked loop shows up as a late
    // tick: a block of 400 ms gives a gap of at least 400 instead of about 5. The gap is recorded
    // at the first tick after the block, so the loop must turn once more before longest_gap is
    // read.
    QTimer tick;
    QElapsedTimer since_last;
    qint64 longest_gap = 0;
    Responsiveness() {
        since_last.start();
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            longest_gap = std::max(longest_gap, since_last.restart());
        });
        tick.start();
    }
};

class BadInput : public calvora::test::AppFixture {
protected:
    // Workers are joined while the application still exists, and what they posted is delivered to
    // live widgets. The app member is destroyed only after this.
    void TearDown() override {
        threads.join_all();
        QApplication::processEvents();
    }
    // Called before start_app, so that the application finds the test server's address in its
    // settings when it is made.
    void write_settings(const std::string& api_url) {
        calvora::test::write_text(config_file(), Json{{"api_url", api_url}, {"username", ""}, {"password", ""}}.dump());
    }
    // The new application is built before the assignment destroys the previous one. A test that
    // needs them strictly one after the other resets app first. The returned reference ends with
    // the object it points to.
    CalvoraGamingApp& start_app() {
        app = make_app();
        return *app;
    }
    // Runs the workers to their end and then what they posted.
    void finish_work() {
        // The join comes first, since a worker still running could post after the last round of
        // events. Several rounds are made because handling one event may post another.
        threads.join_all();
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
    }

    // As a member of the derived fixture it is destroyed before the members of AppFixture.
    std::unique_ptr<CalvoraGamingApp> app;
};

TEST_F(BadInput, GarbageSignInRepliesEndOnTheLoginScreenWithAMessage) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string type;
        const char* message;  // the whole message line, or empty when only its form is fixed
    };
    // The first four bodies are not valid JSON and must give one fixed message. The last three
    // parse but hold the wrong shape or types, so only the leading "❌ " is fixed. The binary body
    // passes its length, 10, because its first byte is NUL and would otherwise end the string at
    // once.
    const Case cases[] = {
        {"html page", 200, "<html><body>Fatal error</body></html>", "text/html", "❌ Eroare autentificare!"},
        {"cut json", 200, R"({"status":"succ)", "application/json", "❌ Eroare autentificare!"},
        {"empty 500", 500, "", "text/plain", "❌ Eroare autentificare!"},
        {"binary", 200, std::string("\x00\xff\xfe{\"status\"", 10), "application/octet-stream", "❌ Eroare autentificare!"},
        {"array", 200, "[1, 2, 3]", "application/json", ""},
        {"wrong types", 200, R"({"status": 5, "message": ["x"], "license_points": "multe", "token": {}})",
         "application/json", ""},
        {"success with wrong types", 200, R"({"status": "success", "license_points": "multe", "token": 7})",
         "application/json", ""},
    };
    calvora::test::LocalServer server;
    write_settings(server.url());
    CalvoraGamingApp& w = start_app();
    // One window serves all the cases, so each sign-in after the first also shows that the failure
    // before it left the form usable.
    for (const Case& c : cases) {
        server.reply("/tracker_auth.php", c.status, c.body, c.type);
        // The job address gets the same garbage, so neither of the two addresses can give a proper
        // answer.
        server.reply("/tracker_job.php", c.status, c.body, c.type);
        w.login_screen->login_user_in->setText(QStringLiteral("sofer"));
        w.login_screen->login_pass_in->setText(QStringLiteral("parola"));
        prompt.seen.clear();
        Responsiveness r;
        w.do_login(false);
        // Checked before the event loop turns again. The wait below takes the enabled button as
        // the end of the attempt, so with a button that was never disabled it would return at once
        // and prove nothing.
        EXPECT_FALSE(w.login_screen->btn_login_submit->isEnabled()) << c.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return w.login_screen->btn_login_submit->isEnabled(); }, 30000)) << c.name;
        // Read before finish_work, whose join blocks the event loop and could count as a freeze of
        // the window.
        EXPECT_LT(r.longest_gap, 1000) << c.name << ": the window stopped answering";
        finish_work();

        const QString msg = w.login_screen->login_msg_lbl->text();
        // An empty message points straight at the terminating zero, which selects the looser check
        // of the prefix.
        if (*c.message)
            EXPECT_EQ(msg.toStdString(), c.message) << c.name;
        else
            EXPECT_TRUE(msg.startsWith(QStringLiteral("❌ "))) << c.name << ": " << msg.toStdString();
        EXPECT_EQ(calvora::tracker::ui::fg_of(w.login_screen->login_msg_lbl), QStringLiteral("#ff003c")) << c.name;
        EXPECT_EQ(calvora::tracker::ui::button_text(w.login_screen->btn_login_submit), SIGN_IN_TEXT) << c.name;
        EXPECT_TRUE(w.login_screen_shown()) << c.name;
        // Matters most for the last case: its status says "success", yet with a number as token
        // and text as points the user must not count as signed in.
        EXPECT_FALSE(w.state.is_logged_in.load()) << c.name;
        EXPECT_EQ(w.login_screen->login_user_in->text(), QStringLiteral("sofer")) << c.name << ": typed values stay";
    }
}

TEST_F(BadInput, GarbageDriversListsLeaveTheViewAsItWas) {
    calvora::test::LocalServer server;
    write_settings(server.url());
    CalvoraGamingApp& w = start_app();
    // Taken from the fresh window instead of being written out here, so the test checks that
    // nothing changed, whatever the initial wording is.
    const QString first_subtitle = w.drivers_view->drivers_status_subtitle->text();
    const QString nav = calvora::tracker::ui::button_text(w.sidebar->tab_drivers_btn);
    // All are sent with status 200, so the body alone has to make the fetch fail: not JSON, cut
    // off, a list instead of an object, drivers as text, an error status, and a status of the
    // wrong type.
    const std::string bodies[] = {
        "<html>503</html>", "{\"status\":\"success\",\"drivers\":", "[]", "{\"status\":\"success\",\"drivers\":\"none\"}",
        "{\"status\":\"error\"}", "{\"status\":1}",
    };
    for (const std::string& body : bodies) {
        server.reply("/tracker_online_drivers.php", 200, body, "application/json");
        // The server's count runs on through the loop, so the check is for one more hit than
        // before. Without that request the unchanged texts below would prove nothing.
        const std::size_t before = server.hits("/tracker_online_drivers.php");
        w.switch_view("drivers");
        finish_work();
        ASSERT_EQ(server.hits("/tracker_online_drivers.php"), before + 1) << body;
        EXPECT_EQ(w.drivers_view->online_count_badge->text(), QStringLiteral("🟢 0 Online")) << body;
        EXPECT_EQ(w.drivers_view->drivers_status_subtitle->text(), first_subtitle) << body;
        EXPECT_EQ(calvora::tracker::ui::button_text(w.sidebar->tab_drivers_btn), nav) << body;
        // Asserted, not just expected, because the next line dereferences it.
        ASSERT_NE(w.drivers_view->empty_drivers_lbl, nullptr) << body;
        EXPECT_EQ(w.drivers_view->empty_drivers_lbl->text(), LOADING) << body;
    }
    EXPECT_TRUE(prompt.seen.empty()) << "a failed fetch is silent";
}

TEST_F(BadInput, TenThousandDriversRenderWithoutFreezingTheWindow) {
    Json drivers = Json::array();
    // The remainders by 2 and by 3 mix the two flags: entries 0 to 3 already show all four
    // combinations of is_in_game and is_moving.
    for (int i = 0; i < 10000; ++i)
        drivers.push_back({{"username", "sofer" + std::to_string(i)}, {"driver_code", "CV-" + std::to_string(i)},
                           {"is_in_game", i % 2}, {"is_moving", i % 3 == 0}, {"speed", 80}, {"game_mode", "TruckersMP"},
                           {"truck_name", "Volvo FH16"}, {"origin_city", "Iași"}, {"destination_city", "Arad"},
                           {"cargo_name", "Lemn"}, {"job_progress", 42.6}, {"last_seen_sec", 3}});
    calvora::test::LocalServer server;
    server.reply("/tracker_online_drivers.php", 200,
                 Json{{"status", "success"}, {"total_online", 10000}, {"drivers", drivers}}.dump());
    write_settings(server.url());
    CalvoraGamingApp& w = start_app();

    // Created after start_app, so the start of the application is not measured, while fetching and
    // filling the list are.
    Responsiveness r;
    w.switch_view("drivers");
    // The first row ends this wait; finish_work then delivers whatever is still queued before the
    // totals are checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.drivers_view->drivers_scroll->cards_model()->rowCount() > 0; }, 60000));
    finish_work();
    EXPECT_EQ(w.drivers_view->online_count_badge->text(), QStringLiteral("🟢 10000 Online"));
    EXPECT_EQ(calvora::tracker::ui::button_text(w.sidebar->tab_drivers_btn), QStringLiteral("📡  Radar Convoi (10000)"));
    // The size together with the first and last card shows that no entry was dropped and the ends
    // kept their places: index 9999 must give "@sofer9999  [CV-9999]".
    const auto& cards = w.drivers_view->drivers_scroll->cards_model()->cards();
    ASSERT_EQ(cards.size(), 10000u);
    EXPECT_EQ(cards.front().title, QStringLiteral("@sofer0  [CV-0]"));
    EXPECT_EQ(cards.back().title, QStringLiteral("@sofer9999  [CV-9999]"));
    // isVisibleTo asks whether the list would show if its parent did, so the answer does not
    // depend on the windows above that parent.
    EXPECT_TRUE(w.drivers_view->drivers_scroll->isVisibleTo(w.drivers_view->drivers_scroll->parentWidget()));
    EXPECT_LT(r.longest_gap, 1000) << "the window stopped answering for " << r.longest_gap << " ms";
}

TEST_F(BadInput, SettingsFolderAndWrongTypedSessionStartOnTheLoginScreenWithInitialTexts) {
    const double now = static_cast<double>(std::time(nullptr));
    // A well-formed job record, used where just the flag and the timestamp have the wrong type, so
    // that the record itself is not what spoils the case.
    const Json record = {{"origin", "București"}, {"destination", "Cluj-Napoca"}, {"origin_city", "București"},
                         {"destination_city", "Cluj-Napoca"}, {"cargo", "Lemn"}, {"distance", 450}};
    struct Case {
        const char* name;
        // Puts a directory at the path of the settings file, so it exists but cannot be read as a
        // file.
        bool settings_folder;
        // Empty means that no session file is written at all.
        std::string session;
    };
    const Case cases[] = {
        {"settings folder", true, ""},
        {"session not an object", false, "[1, 2]"},
        {"session cut", false, R"({"has_active_job": true, )"},
        {"job flag and timestamp as text", false,
         Json{{"has_active_job", "da"}, {"job_data", record}, {"timestamp", "ieri"}}.dump()},
        {"job record a list", false,
         Json{{"has_active_job", true}, {"job_data", Json::array({1, 2})}, {"timestamp", now - 60}}.dump()},
        {"both at once", true,
         Json{{"has_active_job", true}, {"current_job_route_key", 5}, {"job_data", "x"}, {"timestamp", now}}.dump()},
    };
    for (const Case& c : cases) {
        // remove_all copes with a file, a folder or nothing at the path, whichever the previous
        // case left behind.
        fs::remove_all(config_file());
        fs::remove_all(session_file());
        if (c.settings_folder) fs::create_directory(config_file());
        if (!c.session.empty()) calvora::test::write_text(session_file(), c.session);
        prompt.seen.clear();
        CalvoraGamingApp& w = start_app();
        for (int i = 0; i < 10; ++i) QApplication::processEvents();
        EXPECT_TRUE(w.login_screen_shown()) << c.name;
        EXPECT_TRUE(w.login_screen->login_user_in->text().isEmpty()) << c.name;
        EXPECT_EQ(w.login_screen->login_msg_lbl->text(), QStringLiteral("Gata de conectare la server")) << c.name;
        EXPECT_EQ(w.dashboard->lbl_route_path->text(), ROUTE_PLACEHOLDER) << c.name;
        EXPECT_EQ(w.dashboard->lbl_cargo_meta->text(), CARGO_PLACEHOLDER) << c.name;
        EXPECT_EQ(w.dashboard->badge_market->text(), QStringLiteral("Așteptare Cursă")) << c.name;
        EXPECT_EQ(w.dashboard->lbl_max_speed->text(), QStringLiteral("0.0 KM/H")) << c.name;
        EXPECT_FALSE(w.state.job_snapshot().has_active_job) << c.name;
        EXPECT_TRUE(prompt.seen.empty()) << c.name << ": " << (prompt.seen.empty() ? "" : prompt.seen[0]);
        // The window still works: views switch and closing without a job goes through.
        w.switch_view("settings");
        EXPECT_EQ(w.current_view(), "settings") << c.name;
        // No case provides a settings file that can be read, so this address has to come from the
        // application itself.
        EXPECT_FALSE(w.settings_view->settings_api_in->text().isEmpty()) << c.name << ": the default address is shown";
        EXPECT_TRUE(w.on_app_closing()) << c.name;
        // Closing must leave the folder in place and not put a file there instead.
        if (c.settings_folder) {
            EXPECT_TRUE(fs::is_directory(config_file())) << c.name;
        }
        // Workers end before the application they work for is destroyed, and it is gone before the
        // next case replaces the files and builds a new one. The reference w is invalid after the
        // reset.
        threads.join_all();
        app.reset();
    }
}

}  // namespace
