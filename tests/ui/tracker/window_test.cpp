// The main window on the offscreen platform: screens, navigation, the event log, the login
// screen's keys and boxes, the drivers list and the settings address rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <thread>
#include <vector>

#include "ui/look.h"
#include "ui/tracker_window.h"

namespace {

using calvora::tracker::ui::DriverCard;
using calvora::tracker::ui::DriversRender;
using calvora::tracker::ui::TrackerWindow;
using calvora::tracker::ui::fg_of;
using calvora::tracker::ui::bg_of;
using calvora::tracker::ui::nav_button_active;

// Drives a real tracker window and reads its widgets back. RecordingWindow replaces the operations
// behind the buttons, so a click or a view switch leaves a word in calls and does nothing else.
// The window tests call build_ui_layout() before they touch a widget, since the checks reach
// straight into the screens it builds. Input then goes in through simulated clicks and keys,
// switch_view(), log() or render_online_drivers(). Where the result depends on posted work such as
// focus, layout or painting, drain_events() runs before the check. The address rule at the end is
// a plain function and needs no window.
class RecordingWindow : public TrackerWindow {
public:
    // Words in call order, appended without a lock, so the overridden operations must run on the
    // test's own thread.
    std::vector<std::string> calls;
    // The flag is kept in the word, so a test that expects plain "login" also proves that the
    // sign-in was not an automatic resume.
    void do_login(bool auto_resume) override { calls.push_back(auto_resume ? "login(auto)" : "login"); }
    void fetch_online_drivers_list() override { calls.push_back("fetch"); }
    void play_warning_sound(bool over) override { calls.push_back(over ? "beep(over)" : "beep"); }
    void toggle_overlay() override { calls.push_back("hud"); }
    void toggle_cabphone() override { calls.push_back("phone"); }
    void do_logout() override { calls.push_back("logout"); }
    void save_settings_from_view() override { calls.push_back("save"); }
};

// Several passes, because a handler run in one pass can post work for the next. The count is fixed
// so that a widget which keeps posting events cannot hang the test.
void drain_events() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Skipping empty parts drops the piece after the final newline, so "a\nb\n" gives two entries. An
// entry with a line break inside would count as two, so this suits one-line entries only.
QStringList entries(const QPlainTextEdit* box) {
    QStringList out = box->toPlainText().split('\n', Qt::SkipEmptyParts);
    return out;
}

TEST(TrackerWindow, StartsOnLoginWithDashboardSelectedAndStartupLineInDashboardLogOnly) {
    RecordingWindow w;
    w.build_ui_layout();
    EXPECT_TRUE(w.login_screen_shown());
    EXPECT_EQ(w.current_view(), "dashboard");
    EXPECT_TRUE(nav_button_active(w.sidebar->tab_dash_btn));
    EXPECT_FALSE(nav_button_active(w.sidebar->tab_drivers_btn));
    EXPECT_TRUE(w.calls.empty()) << "building must not fetch the drivers list";

    const QStringList dash = entries(w.dashboard->console);
    ASSERT_EQ(dash.size(), 1);
    // The pattern is anchored at both ends, so the stamp and the text must be the whole line. The
    // stamp's digits stay open because they come from the time of the run.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    R"(^\[\d\d:\d\d:\d\d\] Calvora Tracker v7\.5\.1 // Next-Gen 2026 Edition inițializat\.$)"))
                    .match(dash[0])
                    .hasMatch())
        << dash[0].toStdString();
    EXPECT_TRUE(w.shift_view->shift_console->toPlainText().isEmpty());

    w.log("second line");
    // Looking for the newline as well checks that an entry closes its own line, which keeps the
    // next one from being glued to it.
    EXPECT_TRUE(w.dashboard->console->toPlainText().endsWith(QStringLiteral("second line\n")));
    // Lines logged after the build reach both logs. The shift log holds one entry here because it
    // never got the startup line.
    EXPECT_EQ(entries(w.shift_view->shift_console).size(), 1);

    w.show_app_screen();
    EXPECT_FALSE(w.login_screen_shown());
    w.show_login_screen();
    EXPECT_TRUE(w.login_screen_shown());
}

TEST(TrackerWindow, SwitchViewStylesOneButtonAndDriversFetchesEveryTime) {
    RecordingWindow w;
    w.build_ui_layout();
    // The dashboard comes last because it is selected after the build: in this order every click
    // moves to a view that is not yet shown.
    const std::pair<std::string, QPushButton*> keys[] = {{"drivers", w.sidebar->tab_drivers_btn},
                                                         {"truck", w.sidebar->tab_truck_btn},
                                                         {"shift", w.sidebar->tab_shift_btn},
                                                         {"settings", w.sidebar->tab_settings_btn},
                                                         {"dashboard", w.sidebar->tab_dash_btn}};
    for (const auto& [key, button] : keys) {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(w.current_view(), key);
        // Counting over all the buttons catches a previous button that kept its active style.
        // After the click on "truck", "drivers" must be inactive again for the sum to be 1.
        int active = 0;
        for (const auto& [k, b] : keys) active += nav_button_active(b) ? 1 : 0;
        EXPECT_EQ(active, 1) << key;
        EXPECT_TRUE(nav_button_active(button)) << key;
        EXPECT_EQ(bg_of(button), QStringLiteral("#ff2a55"));
        EXPECT_EQ(fg_of(button), QStringLiteral("#ffffff"));
    }
    // The loop ended on the dashboard, so the truck button must be back in its idle colours.
    EXPECT_EQ(bg_of(w.sidebar->tab_truck_btn), QStringLiteral("#0a1120"));
    EXPECT_EQ(fg_of(w.sidebar->tab_truck_btn), QStringLiteral("#94a3b8"));

    // Drops what the clicks above recorded, so that only the two direct switches are counted.
    w.calls.clear();
    w.switch_view("drivers");
    // The view is already open at this point. Choosing it again must still ask for a fresh list.
    w.switch_view("drivers");
    EXPECT_EQ(w.calls, (std::vector<std::string>{"fetch", "fetch"}));
    // Screens do not change the chosen view.
    w.show_login_screen();
    w.show_app_screen();
    EXPECT_EQ(w.current_view(), "drivers");
}

TEST(TrackerWindow, ButtonsCallTheirOperations) {
    RecordingWindow w;
    w.build_ui_layout();
    w.show_app_screen();
    // The order here is the order of the expected words. Two different buttons log out, hence
    // "logout" twice, and the sound button asks for the plain warning, not the "over" one.
    for (QPushButton* b : {w.sidebar->sound_btn, w.top_bar->btn_overlay_toggle, w.top_bar->btn_phone_toggle, w.dashboard->btn_logout,
                           w.settings_view->settings_logout_btn, w.drivers_view->drivers_refresh_btn})
        b->click();
    EXPECT_EQ(w.calls, (std::vector<std::string>{"beep", "hud", "phone", "logout", "logout", "fetch"}));
}

TEST(TrackerWindow, LogKeepsCallOrderFromBackgroundThreadsAndOneStampPerEntry) {
    RecordingWindow w;
    w.build_ui_layout();
    std::thread t([&] {
        for (int i = 0; i < 50; ++i) w.log("bg " + std::to_string(i));
    });
    // Joining without running any events leaves work that the thread may have queued for the UI
    // still pending, which is the state the first pass of the loop below needs.
    t.join();
    // A UI-thread entry after the background ones shows after them, before any event is run.
    w.log("multi\nline");
    // The same checks run before and after the events. The first pass catches entries that appear
    // late, the second catches entries that the queued work moves out of order.
    for (bool drained : {false, true}) {
        if (drained) drain_events();
        const QString text = w.shift_view->shift_console->toPlainText();
        // Starts at -1, which is also what indexOf gives for a missing text. A missing entry
        // therefore fails the "greater than" check even when it is the first one.
        int last = -1;
        for (int i = 0; i < 50; ++i) {
            // The bracket before and the newline after keep "bg 1" from matching inside "bg 10".
            const int at = text.indexOf(QStringLiteral("] bg %1\n").arg(i));
            ASSERT_GT(at, last) << i << (drained ? " after the events ran" : " at once");
            last = at;
        }
        EXPECT_GT(text.indexOf(QStringLiteral("] multi\n")), last) << (drained ? "after the events ran" : "at once");
    }
    const QString text = w.shift_view->shift_console->toPlainText();
    // A text with a line break is one entry with one stamp.
    EXPECT_EQ(text.count(QRegularExpression(QStringLiteral(R"(\[\d\d:\d\d:\d\d\] multi\nline\n)"))), 1);
    // 50 background entries and the two-line one make 51 stamps. A second stamp on "line", or a
    // startup line in this log, would make it 52.
    EXPECT_EQ(text.count(QRegularExpression(QStringLiteral(R"(\[\d\d:\d\d:\d\d\] )"))), 51);
}

TEST(LoginScreen, EnterInEitherFieldAndTheButtonSignIn) {
    RecordingWindow w;
    w.build_ui_layout();
    w.show();
    QTest::keyClick(w.login_screen->login_user_in, Qt::Key_Return);
    // Qt reports the main key as Key_Return and the keypad's as Key_Enter, so the two fields
    // between them cover both codes.
    QTest::keyClick(w.login_screen->login_pass_in, Qt::Key_Enter);
    QTest::mouseClick(w.login_screen->btn_login_submit, Qt::LeftButton);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"login", "login", "login"}));
    // Two names lead to one widget. If a pair came apart, code that uses the other name would read
    // or change a widget the driver does not see.
    EXPECT_EQ(w.login_screen->user_in, w.login_screen->login_user_in);
    EXPECT_EQ(w.login_screen->pass_in, w.login_screen->login_pass_in);
    EXPECT_EQ(w.login_screen->btn_auth, w.login_screen->btn_login_submit);
    EXPECT_EQ(calvora::tracker::ui::button_text(w.login_screen->btn_auth), QStringLiteral("🎮  CONECTARE & LANSEAZĂ COCKPIT ➔"));
    EXPECT_EQ(calvora::tracker::ui::button_text(w.sidebar->tab_shift_btn), QStringLiteral("🏆  Tahograf & Cursă"));
}

TEST(LoginScreen, StoredCredentialsMaskedAndShowBoxReveals) {
    // Qt takes the masking character from the application's style, and the last check expects a
    // particular one, so the theme is set before the window is built.
    calvora::tracker::ui::apply_dark_theme(*qApp);
    RecordingWindow w;
    // The stored values must be in place before the build, which is when the fields and the
    // sidebar name are filled from them.
    w.stored_username = QStringLiteral("sofer_nou");
    w.stored_password = QStringLiteral("parola");
    w.build_ui_layout();
    EXPECT_EQ(w.login_screen->login_user_in->text(), QStringLiteral("sofer_nou"));
    EXPECT_EQ(w.login_screen->login_pass_in->text(), QStringLiteral("parola"));
    EXPECT_EQ(w.login_screen->login_pass_in->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(w.login_screen->chk_remember_me->isChecked());
    EXPECT_FALSE(w.login_screen->chk_show_pass->isChecked());
    EXPECT_EQ(w.sidebar->lbl_sidebar_user->text(), QStringLiteral("@sofer_nou"));

    w.login_screen->chk_show_pass->click();
    EXPECT_EQ(w.login_screen->login_pass_in->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(w.login_screen->login_pass_in->displayText(), QStringLiteral("parola"));
    w.login_screen->chk_show_pass->click();
    EXPECT_EQ(w.login_screen->login_pass_in->echoMode(), QLineEdit::Password);
    // Six bullets for the six letters of "parola": the box hides the text again without changing
    // it.
    EXPECT_EQ(w.login_screen->login_pass_in->displayText(), QString(6, QChar(0x2022)));
}

TEST(LoginScreen, NothingStoredShowsPlaceholdersAndTypingGoesToUserField) {
    RecordingWindow w;
    w.build_ui_layout();
    EXPECT_TRUE(w.login_screen->login_user_in->text().isEmpty());
    EXPECT_EQ(w.login_screen->login_user_in->placeholderText(), QStringLiteral("introdu utilizatorul (ex: sofer_nou)"));
    EXPECT_EQ(w.login_screen->login_pass_in->placeholderText(), QStringLiteral("introdu parola ta..."));
    // With no stored name the sidebar falls back to a general one, not to a bare "@".
    EXPECT_EQ(w.sidebar->lbl_sidebar_user->text(), QStringLiteral("@sofer"));
    w.show();
    // Qt gives keyboard focus only inside an active window. Without this focusWidget() could be
    // null below.
    w.activateWindow();
    // Leaving the login screen and coming back checks the focus that the return sets, not just the
    // one left over from the build.
    w.show_app_screen();
    w.show_login_screen();
    drain_events();
    EXPECT_EQ(QApplication::focusWidget(), w.login_screen->login_user_in);
    // The keys go to whatever holds the focus, not to the field by name, so the text check below
    // proves where typing really lands.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ion"));
    EXPECT_EQ(w.login_screen->login_user_in->text(), QStringLiteral("ion"));
}

TEST(DriversView, RendersCardsCountsAndEmptyMessage) {
    RecordingWindow w;
    w.build_ui_layout();
    EXPECT_EQ(w.drivers_view->empty_drivers_lbl->text(), QStringLiteral("Se încarcă lista de colegi conectați..."));
    DriverCard a{QStringLiteral("@ion  [CV-1]"), QStringLiteral("⚡ În Tranzit (87 km/h)"), "#2a080c", "#ef4444",
                 "#dc2626", QStringLiteral("🚛 Volvo  •  🌐 Sim 1  •  ⏱ Ping: acum 3s")};
    // The values are the badge, the navigation text, the subtitle, the cards and the empty
    // message. The last is a null string because there are cards to show.
    DriversRender r{QStringLiteral("🟢 130 Online"), QStringLiteral("📡  Radar Convoi (130)"),
                    QStringLiteral("Ultima sincronizare: 10:00:00 • 130 șoferi activi în rețea"),
                    std::vector<DriverCard>(130, a), QString()};
    w.render_online_drivers(r);
    EXPECT_EQ(w.drivers_view->online_count_badge->text(), r.badge_text);
    EXPECT_EQ(calvora::tracker::ui::button_text(w.sidebar->tab_drivers_btn), r.nav_text);
    EXPECT_EQ(w.drivers_view->drivers_status_subtitle->text(), r.subtitle_text);
    drain_events();
    const auto& shown = w.drivers_view->drivers_scroll->cards_model()->cards();
    ASSERT_EQ(shown.size(), 130u);
    EXPECT_EQ(shown[0].state_text, QStringLiteral("⚡ În Tranzit (87 km/h)"));
    // isVisibleTo asks whether the label would show if its parent did. The window is not shown
    // yet, so isVisible() would be false whatever the render did.
    EXPECT_FALSE(w.drivers_view->empty_drivers_lbl->isVisibleTo(w.drivers_view->empty_drivers_lbl->parentWidget()));
    EXPECT_TRUE(w.drivers_view->drivers_scroll->isVisibleTo(w.drivers_view->drivers_scroll->parentWidget()));
    // The painted card carries its pill in the state's colours.
    w.resize(980, 710);
    w.show_app_screen();
    w.switch_view("drivers");
    w.show();
    drain_events();
    // Grabbing the viewport alone puts the first card at the top of the picture, without the
    // list's frame or the rest of the window.
    const QImage painted = w.drivers_view->drivers_scroll->viewport()->grab().toImage();
    int pill_bg = 0, pill_border = 0;
    // Only the right half of the top 80 rows is searched, which is where the first card's pill is
    // expected. Colours must match exactly, so blended edge pixels do not count.
    for (int y = 0; y < std::min(painted.height(), 80); ++y)
        for (int x = painted.width() / 2; x < painted.width(); ++x) {
            pill_bg += painted.pixelColor(x, y) == QColor("#2a080c");
            pill_border += painted.pixelColor(x, y) == QColor("#dc2626");
        }
    // Lower bounds, not exact counts, because fonts and edge smoothing change the number of plain
    // pixels.
    EXPECT_GT(pill_bg, 100);
    EXPECT_GT(pill_border, 50);

    const QString empty = QStringLiteral("Momentan niciun alt coleg nu este conectat la Tracker.\n"
                                         "Fii primul care pornește la drum!");
    // The badge says 4 while there are no cards: its text is shown as given and is not worked out
    // from the list.
    w.render_online_drivers(DriversRender{QStringLiteral("🟢 4 Online"), r.nav_text, r.subtitle_text, {}, empty});
    drain_events();
    EXPECT_TRUE(w.drivers_view->drivers_scroll->cards_model()->cards().empty());
    ASSERT_NE(w.drivers_view->empty_drivers_lbl, nullptr);
    EXPECT_EQ(w.drivers_view->empty_drivers_lbl->text(), empty);
    EXPECT_TRUE(w.drivers_view->empty_drivers_lbl->isVisibleTo(w.drivers_view->empty_drivers_lbl->parentWidget()));
    EXPECT_EQ(w.drivers_view->online_count_badge->text(), QStringLiteral("🟢 4 Online"));
}

TEST(DriversView, TenThousandCardsRenderAtOnceAndANewRenderReplacesThem) {
    RecordingWindow w;
    w.build_ui_layout();
    w.resize(980, 710);
    w.show_app_screen();
    w.switch_view("drivers");
    w.show();
    drain_events();
    DriverCard a{QStringLiteral("@a"), QStringLiteral("s"), "#000000", "#ffffff", "#111111", QStringLiteral("d")};
    std::vector<DriverCard> many(10000, a);
    // One card with its own title at the very end lets the check below tell a full list from a cut
    // one.
    many.back().title = QStringLiteral("@ultimul");
    QElapsedTimer t;
    t.start();
    w.render_online_drivers(DriversRender{{}, {}, {}, many, {}});
    // The events run inside the timed span, so layout and painting put off by the render count
    // towards the limit.
    drain_events();
    // A list of this size once took minutes of frozen window; now it is one model reset.
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_EQ(w.drivers_view->drivers_scroll->cards_model()->rowCount(), 10000);
    w.drivers_view->drivers_scroll->scrollToBottom();
    drain_events();
    const QModelIndex last = w.drivers_view->drivers_scroll->cards_model()->index(9999);
    // The last row must really be laid out inside the visible area, not just be present in the
    // model.
    EXPECT_TRUE(w.drivers_view->drivers_scroll->viewport()->rect().intersects(w.drivers_view->drivers_scroll->visualRect(last)));
    EXPECT_EQ(w.drivers_view->drivers_scroll->cards_model()->cards().back().title, QStringLiteral("@ultimul"));

    w.render_online_drivers(DriversRender{{}, {}, {}, std::vector<DriverCard>(3, a), {}});
    drain_events();
    // A render replaces the list. Adding to it would give 10003 rows.
    EXPECT_EQ(w.drivers_view->drivers_scroll->cards_model()->rowCount(), 3);
}

TEST(SettingsView, AddressRule) {
    using calvora::tracker::ui::normalise_api_address;
    EXPECT_EQ(normalise_api_address(QStringLiteral("  https://x.ro/api//  ")), QStringLiteral("https://x.ro/api"));
    // Only slashes are left after trimming, so nothing remains and the result is empty.
    EXPECT_EQ(normalise_api_address(QStringLiteral(" /// ")), QString());
    EXPECT_EQ(normalise_api_address(QStringLiteral("http://a/b")), QStringLiteral("http://a/b"));
}

}  // namespace
