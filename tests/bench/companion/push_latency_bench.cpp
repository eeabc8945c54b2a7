// From a direct telemetry sample to __phoneTelemetry running in the page: the real relay
// (direct reader every 35 ms, one push in flight) into the real page in a Qt WebEngine view.
// The reader stamps each sample's wall time by its speed; the page records Date.now() when
// the frame arrives. Run by hand (label bench).
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <map>
#include <mutex>

#include "calvora/companion/bridge.h"
#include "calvora/companion/page_server.h"
#include "calvora/companion/phone_window.h"
#include "phone_web_window.h"
#include "test_env.h"

namespace calvora::companion {
namespace {

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every sample a new speed the page shows (1 km/h steps), so every sample is pushed.
class StampingReader : public platform::TelemetryReader {
public:
    bool init() override { return true; }
    platform::TelemetrySnapshot get_data() override {
        platform::TelemetrySnapshot s;
        std::lock_guard l(m);
        ++n;
        const double kmh = 10.0 + static_cast<double>(n % 150);
        s.speed = kmh / 3.6;
        s.gear = 5;
        s.fuel = 300.0;
        s.fuelCapacity = 600.0;
        stamps[round1(kmh)] = wall_ms();
        return s;
    }
    void deinit() override {}
    std::mutex m;
    long n = 0;
    std::map<double, double> stamps;
};

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QVariant eval(PhoneWebWindow& w, const QString& js) {
    QVariant out;
    bool done = false;
    w.page()->runJavaScript(js, [&](const QVariant& v) {
        out = v;
        done = true;
    });
    for (int i = 0; i < 500 && !done; ++i) spin(10);
    return out;
}

TEST(CompanionBench, SampleToPagePushLatency) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const auto folders = test::test_folders();
    PageServer server(test::build_bin_dir() / "phone", PageServices{});
    const int port = server.start();
    ASSERT_GT(port, 0);

    StampingReader reader;
    platform::JoiningLauncher launcher;
    DebugLog log;
    PhoneDeps d;
    d.folders = folders;
    d.clock = &platform::SystemClock::instance();
    d.launcher = &launcher;
    d.log = &log;
    d.reader = &reader;
    PhoneWindow phone(d);
    Bridge bridge(&phone, Bridge::Hooks{});
    const QUrl page_url(QString("http://127.0.0.1:%1/index.html").arg(port));
    PhoneWebWindow window(bridge, log, page_url);
    window.resize(OPEN_W, OPEN_H);
    window.setUrl(page_url);
    window.show();
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        spin(50);
        ready = eval(window, "typeof window.__phoneTelemetry === 'function'").toBool();
    }
    ASSERT_TRUE(ready);
    eval(window, "(function(){ const o = window.__phoneTelemetry; window.__lat = [];"
                 " window.__phoneTelemetry = function (f) { window.__lat.push([f.speed, Date.now()]); return o(f); };"
                 "})(); true");

    phone.attach_view(&window);
    phone.start_telemetry_poller();
    spin(5000);
    phone.stop();
    phone.attach_view(nullptr);
    spin(200);
    const QVariantList got = eval(window, "window.__lat").toList();
    launcher.join_all();

    std::vector<double> lat;
    {
        std::lock_guard l(reader.m);
        for (const auto& v : got) {
            const auto pair = v.toList();
            const auto it = reader.stamps.find(round1(pair[0].toDouble()));
            if (it != reader.stamps.end()) lat.push_back(pair[1].toDouble() - it->second);
        }
    }
    ASSERT_GT(lat.size(), 50u);
    std::sort(lat.begin(), lat.end());
    const double median = lat[lat.size() / 2], p95 = lat[lat.size() * 95 / 100], worst = lat.back();
    std::printf("sample -> __phoneTelemetry: %zu pushes, median %.1f ms, p95 %.1f ms, max %.1f ms\n", lat.size(),
                median, p95, worst);
    EXPECT_LT(median, 20.0);
    // p95 is printed, not held to the bound: on a shared machine it measures the neighbours.
}

}  // namespace
}  // namespace calvora::companion
