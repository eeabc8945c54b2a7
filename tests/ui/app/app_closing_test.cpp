// The application object on the offscreen platform: window title and placement, the closing
// sequence with and without an active job, the settings save button, and the live refresh's
// shared values.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <filesystem>
#include <string>
#include <vector>

#include "app/calvora_gaming_app.h"
#include "app_fixture.h"
#include "calvora/platform/key_states.h"
#include "test_env.h"
#include "tracking/tracking_hooks.h"
#include "ui/look.h"

namespace {

namespace fs = std::filesystem;
using calvora::tracker::app::CalvoraGamingApp;

// Builds the application object with make_app, sets its state or widgets directly, calls into it
// on the test's own thread and reads the outcome back from the recorded prompts, the files in the
// program folder, the recorded exit code and the object itself. Files that start-up should find
// are written before make_app, because loading and clean-up have happened by the time it returns.
// Prompt texts are compared whole, so a wording change in the application has to be repeated here.
class AppTest : public calvora::test::AppFixture {
protected:
    // Fills the job under job_lock, which is released on return, so the closing call that follows
    // runs without the test holding it.
    void give_active_job(CalvoraGamingApp& app) {
        std::lock_guard lock(app.state.job_lock);
        auto& f = app.state.job;
        f.has_active_job = true;
        f.job_data["origin"] = "București";
        f.job_data["destination"] = "Cluj-Napoca";
        f.job_data["cargo"] = "Lemn";
        f.current_job_sig = "sig";
    }
};

TEST_F(AppTest, TitleSizeAndCentring) {
    auto app = make_app();
    EXPECT_EQ(app->windowTitle(),
              QStringLiteral("Calvora Tracker v7.5.1 • TruckersMP & ETS2 Telemetry Companion"));
    EXPECT_EQ(app->size(), QSize(980, 710));
    EXPECT_EQ(app->minimumSize(), QSize(900, 650));
    using calvora::tracker::app::centred_position;
    // Half the space left by the 980x710 window: (1920-980)/2 = 470 and (1080-710)/2 = 185. Odd
    // remainders round down, as in (1281-980)/2 = 150, and a screen smaller than the window gives
    // 0 instead of a negative place.
    EXPECT_EQ(centred_position(1920, 1080), QPoint(470, 185));
    EXPECT_EQ(centred_position(1281, 1025), QPoint(150, 157));
    EXPECT_EQ(centred_position(800, 600), QPoint(0, 0));
    EXPECT_TRUE(app->login_screen_shown());
    EXPECT_EQ(app->current_view(), "dashboard");
}

TEST_F(AppTest, StartRemovesTemporariesLeftByAKilledSaveAndKeepsTheFiles) {
    const fs::path dir = folders.program;
    calvora::test::write_text(config_file(), "{\"username\": \"ion\"}");
    // A leftover is a dot, the name of one of the tracker's files and a six-character ending. The
    // .other.json file below has the same shape but a foreign base name, so clean-up must match
    // the name too.
    const std::vector<std::string> leftovers = {".tracker_config.json.k1LLed", ".tracker_session_state.json.Q9x0aB",
                                                ".tracker_outbox.json.zz1234"};
    for (const auto& name : leftovers) calvora::test::write_text(dir / name, "{\"half");
    calvora::test::write_text(dir / ".other.json.Ab12Cd", "not ours");
    auto app = make_app();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / ".other.json.Ab12Cd"));
    EXPECT_EQ(app->state.username.get(), "ion");
}

TEST_F(AppTest, CloseWithActiveJobAnsweredNoKeepsTheWindowAndWritesNothing) {
    auto app = make_app();
    give_active_job(*app);
    prompt.answer = false;
    EXPECT_FALSE(app->on_app_closing());
    // Stops the test here on a wrong count, since seen[0] would otherwise read past the end.
    ASSERT_EQ(prompt.seen.size(), 1u);
    EXPECT_EQ(prompt.seen[0],
              "ask|Atenție: Cursă Activă în Desfășurare!|⚠️ AI O CURSĂ ACTIVĂ ÎN DESFĂȘURARE!\n\nRuta: București ➔ "
              "Cluj-Napoca\nMarfă: Lemn\n\nDacă închizi tracker-ul în timpul transportului, telemetria nu va putea "
              "monitoriza cursa.\nPentru validarea cursei și a punctelor, tracker-ul trebuie să ruleze pe toată "
              "durata traseului.\n\nEști sigur că dorești să închizi aplicația?");
    // Still empty means the end_process callback never ran, so refusing leaves no exit code at
    // all.
    EXPECT_FALSE(ended_with.has_value());
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(AppTest, CloseWithActiveJobAnsweredYesSavesTheSessionNotTheSettings) {
    auto app = make_app();
    give_active_job(*app);
    app->state.is_tracking = true;
    prompt.answer = true;
    EXPECT_TRUE(app->on_app_closing());
    ASSERT_EQ(prompt.seen.size(), 2u);
    EXPECT_EQ(prompt.seen[1],
              "info|Cursă Salvată|💾 CURSĂ SALVATĂ AUTOMAT!\n\nTraseu activ: București ➔ Cluj-Napoca\nMarfă: "
              "Lemn\n\nCursa ta a fost salvată pe calculator.\nCând vei redeschide aplicația Calvora Tracker, "
              "cursa va fi reluată automat!");
    ASSERT_TRUE(fs::exists(session_file()));
    const std::string saved = calvora::test::read_text(session_file());
    // Closing also clears is_tracking, checked below, so the file has to carry the value from
    // before that.
    EXPECT_NE(saved.find("\"was_tracking\": true"), std::string::npos) << saved;
    EXPECT_FALSE(fs::exists(config_file()));
    // An empty optional does not equal 0, so this checks both that the process end was requested
    // and that its code was 0.
    EXPECT_EQ(ended_with, 0);
    EXPECT_FALSE(app->state.is_tracking.load());
    EXPECT_FALSE(app->state.heartbeat_active.load());
    EXPECT_FALSE(app->state.live_stream_active.load());
}

TEST_F(AppTest, CloseWithoutJobSavesTheSettingsOnly) {
    auto app = make_app();
    // With no active job there is nothing to ask or resume: closing goes straight through and
    // writes the settings file, the reverse of the case above.
    EXPECT_TRUE(app->on_app_closing());
    EXPECT_TRUE(prompt.seen.empty());
    EXPECT_TRUE(fs::exists(config_file()));
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_EQ(ended_with, 0);
}

TEST_F(AppTest, SettingsViewStoresTheCleanedAddress) {
    auto app = make_app();
    // Outer spaces and all trailing slashes go, while the slashes inside the address stay.
    app->settings_view->settings_api_in->setText(QStringLiteral("  http://127.0.0.1:9/api//  "));
    app->save_settings_from_view();
    EXPECT_EQ(app->state.server_url.get(), "http://127.0.0.1:9/api");
    ASSERT_EQ(prompt.seen.size(), 1u);
    EXPECT_EQ(prompt.seen[0], "info|Salvat|Setările au fost salvate cu succes!");
    EXPECT_NE(calvora::test::read_text(config_file()).find("\"api_url\": \"http://127.0.0.1:9/api\""),
              std::string::npos);
    EXPECT_TRUE(app->dashboard->console->toPlainText().endsWith(QStringLiteral("Server API setat la: http://127.0.0.1:9/api\n")));

    // The prompt keeps adding to its list, so the first save's message must be cleared before
    // checking that the second shows none.
    prompt.seen.clear();
    // Cleaning leaves nothing of this input; an empty address is not stored, and the earlier one
    // stays in force.
    app->settings_view->settings_api_in->setText(QStringLiteral(" // "));
    app->save_settings_from_view();
    EXPECT_TRUE(prompt.seen.empty());
    EXPECT_EQ(app->state.server_url.get(), "http://127.0.0.1:9/api");
}

TEST_F(AppTest, LiveRefreshStoresTheLatestSampleAndCountsShiftKilometres) {
    auto app = make_app();
    calvora::tracker::tracking::LiveSample s;
    s.speed = 72.4;
    s.gear = "D9";
    s.fuel = 500;
    s.fuel_cap = 1000;
    s.rpm = 1300;
    s.wear_engine = 3;
    s.wear_wheels = 7;
    s.wear_trailer = 40;
    // The first reading just sets the reference. Then 1000.4 adds 0.4, the step of 299.6 to 1300.0
    // is dropped, and 1300.2 adds 0.2, giving 0.6. The dropped reading must still become the new
    // reference, or the last step would measure 299.8 and be lost as well.
    app->state.last_odometer = 1000.0;
    app->update_live_ui(s);
    app->state.last_odometer = 1000.4;
    app->update_live_ui(s);
    app->state.last_odometer = 1300.0;  // a jump, not driving
    app->update_live_ui(s);
    app->state.last_odometer = 1300.2;
    app->update_live_ui(s);
    EXPECT_DOUBLE_EQ(app->state.current_speed.load(), 72.4);
    EXPECT_EQ(app->state.current_gear.get(), "D9");
    // The higher of engine 3 and wheels 7, not their sum; the trailer's 40 would win if it were
    // counted.
    EXPECT_DOUBLE_EQ(app->state.current_truck_damage.load(), 7.0) << "the trailer is not part of the truck";
    EXPECT_EQ(app->dashboard->arc_gauge->gear_text(), "D9");
    // Any movement from zero is enough, so the check does not depend on the gauge having reached
    // 72.4 yet.
    EXPECT_GT(app->dashboard->arc_gauge->displayed_speed(), 0.0);
    // Differences of large odometer values are not exact in floating point, hence the tolerance.
    EXPECT_NEAR(app->shift_km(), 0.6, 1e-9);
    EXPECT_EQ(app->shift_view->lbl_shift_km->text(), QStringLiteral("🛣️ Kilometri Înregistrați în Sesiune: 0.6 KM"));
    EXPECT_EQ(app->dashboard->lbl_fuel->text(), QStringLiteral("500 L (50%)"));
}

}  // namespace
