// The real calvora_tracker started on a private X display (Xvfb + openbox): what the driver
// types as soon as the window shows goes into the user name field, through the whole start
// (the window is brought up once after 200 ms and kept on top for a moment). What was typed
// is read where the driver sees its effect: the sign-in request the tracker sends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "test_env.h"
#include "tracker_copy.h"
#include "x_display.h"

namespace {

using namespace std::chrono_literals;

// The backend's sign-in endpoint, recording what each request carried.
class SignInRecorder {
public:
    SignInRecorder() {
        m_server.Post("/tracker_auth.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(nlohmann::json::parse(req.body, nullptr, false));
            res.set_content(R"({"status": "error", "message": "cont necunoscut"})", "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~SignInRecorder() {
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    std::vector<nlohmann::json> bodies() {
        std::lock_guard lock(m_mutex);
        return m_bodies;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<nlohmann::json> m_bodies;
};

TEST(TrackerStartOnDisplay, TypingRightAfterTheWindowShowsGoesIntoTheUserField) {
    auto& x = calvora::test::XDisplay::shared();
    ASSERT_TRUE(x.ok()) << x.error();
    SignInRecorder backend;
    ASSERT_GT(backend.port(), 0);
    calvora::test::ChildProcess tracker;
    ASSERT_TRUE(calvora::test::start_tracker_copy(tracker, "tracker-focus",
                                                  "{\"api_url\": \"http://127.0.0.1:" +
                                                      std::to_string(backend.port()) +
                                                      "\", \"username\": \"\", \"password\": \"\"}"));

    const auto active_title = [] {
        const auto w = calvora::platform::window_info(calvora::platform::foreground_window());
        return w ? w->title : std::string("(none)");
    };
    const std::string active_at_start = active_title();
    // Typed at a driver's pace from the moment the window shows, across the start's raise and
    // its time on top: every letter must reach the field. Tab and Enter as a driver uses them.
    ASSERT_EQ(x.run("xdotool type --delay 120 ionpopescu"), 0);
    ASSERT_EQ(x.run("xdotool key Tab"), 0);
    ASSERT_EQ(x.run("xdotool type --delay 60 parola1"), 0);
    ASSERT_EQ(x.run("xdotool key Return"), 0);

    ASSERT_TRUE(calvora::test::wait_until([&] { return !backend.bodies().empty(); }, 10s))
        << "no sign-in was sent: Enter did not reach a login field; active window when typing began: "
        << active_at_start << ", at the end: " << active_title();
    const auto body = backend.bodies().front();
    EXPECT_EQ(body.value("username", ""), "ionpopescu");
    EXPECT_EQ(body.value("password", ""), "parola1");
    EXPECT_TRUE(tracker.running());
}

}  // namespace
