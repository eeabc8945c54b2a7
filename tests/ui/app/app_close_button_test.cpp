// The real calvora_tracker on a private X display, closed the way a driver closes it: the
// close button in the window manager's title bar. With a job in progress (restored from the
// session file) the driver is asked first: "no" keeps the tracker running, "yes" keeps the job
// in the session file, leaves the settings file alone and ends the process. Without a job the
// settings file is written and the process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "test_env.h"
#include "window_frame.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calvora::platform::WindowInfo;
using calvora::test::ChildProcess;
using calvora::test::read_text;
using calvora::test::wait_until;
using calvora::test::XDisplay;
using json = nlohmann::json;

const char* const QUESTION = "Atenție: Cursă Activă în Desfășurare!";
const char* const SAVED = "Cursă Salvată";
const char* const RESUMED = "Cursă Reluată";
const char* const JOB_SIG = "lyon_posped_milano_tradeaux_lemn_1765000000";

// Written compactly, unlike the tracker's own indented form, so that any save shows.
const char* const SETTINGS = R"({"api_url": "http://127.0.0.1:9", "username": "", "password": ""})";

std::optional<WindowInfo> visible_window(const std::string& title_start) {
    for (const auto& w : calvora::platform::list_top_level_windows())
        if (w.visible && w.title.rfind(title_start, 0) == 0) return w;
    return std::nullopt;
}

std::optional<WindowInfo> wait_window(const std::string& title_start, std::chrono::seconds limit) {
    std::optional<WindowInfo> found;
    wait_until([&] { return (found = visible_window(title_start)).has_value(); }, limit);
    return found;
}

class CloseButton : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        install = calvora::test::make_temp_dir("close-button");
        fs::copy_file(calvora::test::build_bin_dir() / "calvora_tracker", install / "calvora_tracker");
        calvora::test::write_text(install / "tracker_config.json", SETTINGS);
    }
    void TearDown() override {
        tracker.terminate();
        if (HasFailure()) std::cerr << "--- tracker log\n" << read_text(install / "tracker.err").substr(0, 20000);
    }

    // A job in progress, saved an hour ago without credentials (nothing signs in).
    void write_session_with_job() {
        const double now = static_cast<double>(std::time(nullptr));
        saved_at = now - 3600;
        const json session = {{"has_active_job", true},
                              {"current_job_route_key", "lyon_posped_milano_tradeaux_lemn"},
                              {"current_job_sig", JOB_SIG},
                              {"job_data",
                               {{"origin", "Lyon (Posped)"}, {"destination", "Milano (Tradeaux)"}, {"cargo", "Lemn"},
                                {"distance", 200.0}, {"earnings", 5000.0}}},
                              {"remaining_route_km", 150.0},
                              {"max_speed_reached", 70.0},
                              {"is_disqualified_for_speed", false},
                              {"shift_start_time", now - 4000},
                              {"submitted_job_sigs", json::array()},
                              {"last_odometer", 0.0},
                              {"was_tracking", false},
                              {"username", ""},
                              {"password", ""},
                              {"timestamp", saved_at}};
        calvora::test::write_text(session_file(), session.dump(2));
    }

    void start_tracker() {
        ASSERT_TRUE(tracker.start({{(install / "calvora_tracker").string()},
                                   {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.name()}},
                                   install, install / "tracker.out", install / "tracker.err"}))
            << tracker.error();
        const auto w = wait_window("Calvora Tracker v", 60s);
        ASSERT_TRUE(w) << "no tracker window";
        main_window = w->id;
    }

    // Activates the window and presses a key in it, as the driver would.
    void press_in(unsigned long window, const std::string& key) {
        x.run("xdotool windowactivate --sync " + std::to_string(window) + " >/dev/null 2>&1");
        EXPECT_TRUE(wait_until([&] { return calvora::platform::foreground_window() == window; }, 5s))
            << "window " << window << " did not take the focus";
        EXPECT_EQ(x.run("xdotool key " + key), 0);
    }
    // Waits for a dialog and answers it with a key; the dialog must go away.
    void answer(const std::string& title, const std::string& key) {
        const auto dialog = wait_window(title, 20s);
        ASSERT_TRUE(dialog) << "no dialog \"" << title << "\"";
        press_in(dialog->id, key);
        ASSERT_TRUE(wait_until([&] { return !visible_window(title); }, 10s)) << "the dialog \"" << title << "\" stays";
    }
    void press_close_button() {
        ASSERT_TRUE(wait_until([&] { return calvora::test::close_button_point(x, main_window).has_value(); }, 10s))
            << "the window has no title bar";
        ASSERT_TRUE(calvora::test::click_close_button(x, main_window));
    }

    fs::path settings_file() const { return install / "tracker_config.json"; }
    fs::path session_file() const { return install / "tracker_session_state.json"; }

    XDisplay& x = XDisplay::shared();
    fs::path install;
    ChildProcess tracker;
    unsigned long main_window = 0;
    double saved_at = 0;
};

TEST_F(CloseButton, ActiveJobNoKeepsRunningYesSavesTheJobNotTheSettingsAndEnds) {
    write_session_with_job();
    start_tracker();
    answer(RESUMED, "Return");

    // "No": the window stays and the tracker goes on.
    press_close_button();
    answer(QUESTION, "Escape");
    std::this_thread::sleep_for(1s);  // an ending process would be gone by now
    EXPECT_TRUE(tracker.running()) << "the tracker ended although the driver said no";
    EXPECT_TRUE(visible_window("Calvora Tracker v")) << "the main window went away";

    // "Yes": the job is saved, the driver told so, and the process ends with 0.
    press_close_button();
    answer(QUESTION, "Return");  // Yes is the default button
    answer(SAVED, "Return");
    const auto status = tracker.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the tracker did not end";
    EXPECT_EQ(*status, 0);

    const json session = json::parse(read_text(session_file()), nullptr, false);
    ASSERT_TRUE(session.is_object()) << read_text(session_file());
    EXPECT_EQ(session.value("has_active_job", false), true);
    EXPECT_EQ(session.value("current_job_sig", ""), JOB_SIG);
    EXPECT_EQ(session.value("job_data", json::object()).value("destination", ""), "Milano (Tradeaux)");
    EXPECT_GT(session.value("timestamp", 0.0), saved_at + 60) << "the session file was not written at closing";
    EXPECT_EQ(read_text(settings_file()), SETTINGS) << "the settings file was written with a job in progress";
}

TEST_F(CloseButton, WithoutJobWritesTheSettingsAndEnds) {
    start_tracker();
    press_close_button();
    const auto status = tracker.wait(30s);
    ASSERT_TRUE(status.has_value()) << "the tracker did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(visible_window(QUESTION).has_value());

    const std::string written = read_text(settings_file());
    EXPECT_NE(written, SETTINGS) << "the settings file was not written at closing";
    const json settings = json::parse(written, nullptr, false);
    ASSERT_TRUE(settings.is_object()) << written;
    EXPECT_EQ(settings.value("api_url", ""), "http://127.0.0.1:9");
    EXPECT_EQ(settings.size(), 7u) << written;
    EXPECT_FALSE(fs::exists(session_file()));
}

}  // namespace
