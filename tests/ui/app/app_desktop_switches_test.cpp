// The settings view's two switches on the real application object: Discord presence (stored in
// the settings file, unusable without an application id) and the start with the desktop session
// (the autostart entry written and removed).
#include <QApplication>
#include <QCheckBox>
#include <QLabel>

#include "app_fixture.h"
#include "core/autostart_entry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class DesktopSwitches : public calvora::test::AppFixture {
protected:
    json config() { return json::parse(calvora::test::read_text(config_file())); }
    fs::path autostart() const {
        return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / calvora::tracker::core::AUTOSTART_FILE_NAME;
    }
};

TEST_F(DesktopSwitches, PresenceSwitchIsStoredAndNeedsAnApplicationId) {
    const struct {
        const char* name;
        std::string file;
        bool available;
    } cases[] = {
        {"application id set", R"({"username": "", "discord_app_id": "1234567890"})", true},
        {"no application id", R"({"username": "", "discord_app_id": ""})", false},
    };
    for (const auto& c : cases) {
        calvora::test::write_text(config_file(), c.file);
        auto app = make_app();
        auto& view = *app->settings_view;
        EXPECT_FALSE(view.chk_discord_presence->isChecked()) << c.name;  // off by default
        EXPECT_EQ(view.chk_discord_presence->isEnabled(), c.available) << c.name;
        EXPECT_EQ(view.lbl_discord_unavailable->isHidden(), c.available) << c.name;
        if (!c.available) continue;

        view.chk_discord_presence->click();
        EXPECT_TRUE(app->state.discord_presence.load()) << c.name;
        EXPECT_EQ(config()["discord_presence"], true) << c.name;
        EXPECT_EQ(config()["discord_app_id"], "1234567890") << c.name;

        view.chk_discord_presence->click();
        EXPECT_FALSE(app->state.discord_presence.load()) << c.name;
        EXPECT_FALSE(config().contains("discord_presence")) << c.name;
        threads.join_all();  // the presence loop ends by itself once switched off
    }
    // On in the file: the switch shows it.
    calvora::test::write_text(config_file(), R"({"discord_presence": true, "discord_app_id": "1"})");
    auto app = make_app();
    EXPECT_TRUE(app->settings_view->chk_discord_presence->isChecked());
    // With CALVORA_SHOT_DIR set, the settings view as drawn, for a person to look at.
    if (const char* dir = std::getenv("CALVORA_SHOT_DIR"); dir && *dir) {
        app->show_app_screen();
        app->switch_view("settings");
        app->show();
        QApplication::processEvents();
        app->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/settings_view.png"));
    }
    app->settings_view->chk_discord_presence->click();
    threads.join_all();
}

TEST_F(DesktopSwitches, StartWithTheSessionWritesAndRemovesTheAutostartEntry) {
    fs::remove(autostart());
    auto app = make_app();
    QCheckBox* box = app->settings_view->chk_autostart;
    EXPECT_FALSE(box->isChecked());
    box->click();
    ASSERT_TRUE(fs::exists(autostart()));
    const std::string text = calvora::test::read_text(autostart());
    EXPECT_NE(text.find("Exec=\"" + (folders.install / "calvora_tracker").string() + "\" --minimized\n"), std::string::npos)
        << text;
    app.reset();

    // A later start shows what is on disk; turning it off removes the file.
    app = make_app();
    box = app->settings_view->chk_autostart;
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(fs::exists(autostart()));
    EXPECT_FALSE(box->isChecked());
}

TEST_F(DesktopSwitches, AutostartEntryThatCannotBeWrittenIsSaidAndTheSwitchStaysOff) {
    // The autostart folder's place is taken by a file: the entry cannot be written.
    fs::remove_all(autostart().parent_path());
    calvora::test::write_text(autostart().parent_path(), "not a folder");
    auto app = make_app();
    app->settings_view->chk_autostart->click();
    EXPECT_FALSE(app->settings_view->chk_autostart->isChecked());
    ASSERT_FALSE(prompt.seen.empty());
    EXPECT_EQ(prompt.seen.back(), "warning|Pornire automată|Intrarea de pornire automată nu a putut fi modificată.");
    fs::remove(autostart().parent_path());
}

}  // namespace
