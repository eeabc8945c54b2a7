// Start to window shown: the real calvora_tracker started on a private Xvfb with openbox, timed
// from the spawn to its main window being mapped (listed by the window manager and viewable).
// One start to warm the caches, then nine measured; prints every figure and the median.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "child_process.h"
#include "test_env.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool tracker_window_shown() {
    for (const auto& w : calvora::platform::list_top_level_windows())
        if (w.visible && w.title.find("Calvora Tracker") != std::string::npos) return true;
    return false;
}

TEST(Bench, StartToWindowShown) {
    calvora::test::XDisplay& x = calvora::test::XDisplay::shared();
    ASSERT_TRUE(x.ok()) << x.error();
    const fs::path dir = calvora::test::make_temp_dir("tracker-start");
    fs::copy_file(calvora::test::build_bin_dir() / "calvora_tracker", dir / "calvora_tracker");
    // Nobody stored and the backend a closed local port: the start does not wait on anything.
    calvora::test::write_text(dir / "tracker_config.json",
                              "{\"api_url\": \"http://127.0.0.1:9\", \"username\": \"\", \"password\": \"\"}");

    std::vector<double> ms;
    for (int run = 0; run < 10; ++run) {
        calvora::test::ChildProcess::Options o;
        o.argv = {(dir / "calvora_tracker").string()};
        o.cwd = dir;
        o.env = {{"QT_QPA_PLATFORM", "xcb"}};
        calvora::test::ChildProcess tracker;
        const auto t0 = Clock::now();
        ASSERT_TRUE(tracker.start(o)) << tracker.error();
        while (!tracker_window_shown() && Clock::now() - t0 < 20s) std::this_thread::sleep_for(1ms);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ASSERT_TRUE(tracker_window_shown()) << "no window after 20 s";
        if (run > 0) ms.push_back(took);  // the first start warms the file and font caches
        tracker.terminate(3000ms);
        ASSERT_TRUE(calvora::test::wait_until([] { return !tracker_window_shown(); }, 10s));
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("start to window shown:");
    for (double v : ms) std::printf(" %.0f", v);
    std::printf(" ms\nmedian %.0f ms, min %.0f ms, max %.0f ms (%zu starts)\n", median, sorted.front(), sorted.back(),
                sorted.size());
    EXPECT_LT(median, 500.0);
}

}  // namespace
