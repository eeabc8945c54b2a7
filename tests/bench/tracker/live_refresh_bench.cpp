// One live refresh as the listener posts it, including the full redraw of the speed dial,
// on the offscreen platform at the window's default size. Prints the median and the 95th
// percentile; the sample period it must stay well inside is 80 ms.
#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/calvora_gaming_app.h"
#include "calvora/platform/key_states.h"
#include "test_env.h"
#include "tracking/tracking_hooks.h"

namespace {

struct QuietPrompt : calvora::tracker::Prompt {
    bool ask_yes_no(const std::string&, const std::string&) override { return true; }
    void show_info(const std::string&, const std::string&) override {}
    void show_warning(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
};

TEST(Bench, UpdateLiveUiWithGaugeRedraw) {
    QuietPrompt prompt;
    calvora::platform::JoiningLauncher threads;
    calvora::platform::FakeKeyStates keys;
    calvora::tracker::app::AppOptions o;
    o.folders = calvora::test::test_folders();
    o.prompt = &prompt;
    o.threads = &threads;
    o.keys = &keys;
    o.start_background_checks = false;
    o.end_process = [](int) {};
    calvora::tracker::app::CalvoraGamingApp app(std::move(o));
    app.show();
    app.show_app_screen();
    {
        std::lock_guard lock(app.state.job_lock);
        app.state.job.has_active_job = true;
        app.state.job.job_data["distance"] = 500.0;
        app.state.job.job_data["truck"] = "Volvo FH16";
        app.state.job.remaining_route_km = 480.0;
    }
    QApplication::processEvents();

    std::vector<double> ms;
    calvora::tracker::tracking::LiveSample s;
    s.gear = "D10";
    s.fuel = 700;
    s.fuel_cap = 1000;
    s.rpm = 1400;
    for (int i = 0; i < 600; ++i) {
        s.speed = 40.0 + (i % 120) * 0.5;  // sweeps through every colour band
        s.damage = (i % 50) * 0.8;
        const auto t0 = std::chrono::steady_clock::now();
        app.update_live_ui(s);
        app.dashboard->arc_gauge->repaint();  // the on-screen redraw the refresh asks for, done now
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p95 = ms[ms.size() * 95 / 100];
    std::printf("update_live_ui + gauge redraw: median %.3f ms, p95 %.3f ms, max %.3f ms (%zu samples)\n", median,
                p95, ms.back(), ms.size());
    EXPECT_LT(median, 1.5);
}

}  // namespace
