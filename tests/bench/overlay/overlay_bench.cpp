// Overlay benchmarks:
//  - one push_phone_telemetry that writes both copies (target: median under 300 us);
//  - the hotkey poll (60 ms) and the HUD focus check (160 ms) idling on a real X display,
//    as CPU of this process per wall time (target: under 0.5 % of one core), next to the same
//    application idling without them.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "calvora/platform/key_states.h"
#include "calvora/shared/json_writers.h"
#include "game/game_detection.h"
#include "overlay/companion_files.h"
#include "overlay/hotkeys.h"
#include "overlay/qt/in_game_hud_overlay.h"
#include "overlay_fixture.h"
#include "qt_dispatcher.h"
#include "xcb_display.h"

using namespace calvora::tracker::overlay;

namespace {

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Program folder on the test root's disk; the temporary folder either there too (arg 0) or on
// tmpfs (arg 1), where $XDG_RUNTIME_DIR lives on a systemd desktop.
void BM_PushPhoneTelemetryBothCopies(benchmark::State& state) {
    calvora::shared::Folders folders = calvora::test::OverlayContext::fresh_folders();
    if (state.range(0) == 1) {
        char tmpl[] = "/dev/shm/calvora-bench-XXXXXX";
        if (::mkdtemp(tmpl)) folders.temp = tmpl;
    }
    calvora::test::OverlayContext c(folders);
    c.state.is_logged_in = true;
    c.state.username = "drumet_nou";
    c.state.current_truck_name = "Scania R 730";
    {
        std::lock_guard lock(c.state.job_lock);
        c.state.job.has_active_job = true;
        c.state.job.job_data["cargo"] = "Oțel laminat";
        c.state.job.job_data["origin"] = "Cluj-Napoca";
        c.state.job.job_data["destination"] = "Sibiu";
        c.state.job.remaining_route_km = 312.4;
    }
    CompanionFiles files(c.ctx, CompanionFilesHooks{});
    std::vector<double> samples, cpu_samples;
    double speed = 0.0;
    for (auto _ : state) {
        // Past the throttle and the program folder copy's pace: every call writes both copies.
        c.clock.advance(PHONE_PROGRAM_COPY_EVERY_S);
        speed += 0.37;
        const double cpu0 = thread_cpu_us();
        const auto t0 = std::chrono::steady_clock::now();
        files.push_phone_telemetry({.speed = speed, .gear = "D7", .fuel = 412.3, .fuel_cap = 700.0, .damage = 1.2,
                                    .we = 1.0, .wt = 2.0, .wc = 3.0, .wch = 4.0, .ww = 5.0, .wtr = 6.0});
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        cpu_samples.push_back(thread_cpu_us() - cpu0);
    }
    std::sort(samples.begin(), samples.end());
    std::sort(cpu_samples.begin(), cpu_samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p95_us"] = samples[samples.size() * 95 / 100];
    state.counters["median_cpu_us"] = cpu_samples[cpu_samples.size() / 2];
    if (state.range(0) == 1) std::filesystem::remove_all(folders.temp);
}
BENCHMARK(BM_PushPhoneTelemetryBothCopies)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The record alone, built and serialised in memory.
void BM_TelemetryRecordInMemory(benchmark::State& state) {
    calvora::test::OverlayContext c;
    CompanionFiles files(c.ctx, CompanionFilesHooks{});
    for (auto _ : state) {
        const auto record = files.telemetry_record({.speed = 87.3, .gear = "D7"}, true);
        benchmark::DoNotOptimize(calvora::shared::to_compact_json(*record));
    }
}
BENCHMARK(BM_TelemetryRecordInMemory)->Unit(benchmark::kMicrosecond);

// One hotkey poll (nothing pressed) and one focus check, back to back: CPU per call.
void BM_HotkeyPollOnce(benchmark::State& state) {
    calvora::test::QtTestDispatcher ui;
    calvora::platform::SystemKeyStates keys;
    HotkeyPoller poller(ui, keys, HotkeyHooks{});
    for (auto _ : state) poller.poll_once();
}
BENCHMARK(BM_HotkeyPollOnce)->Unit(benchmark::kMicrosecond);

void BM_FocusCheckOnce(benchmark::State& state) {
    QWidget own;
    const auto id = static_cast<calvora::platform::WindowId>(own.winId());
    for (auto _ : state) benchmark::DoNotOptimize(calvora::tracker::game::is_ets2_foreground(id));
}
BENCHMARK(BM_FocusCheckOnce)->Unit(benchmark::kMicrosecond);

// What the focus check reads of a new window in front, and the game detection's look at one
// process's windows (four of them here): each is one wait for the display server, or two.
void BM_WindowInfo(benchmark::State& state) {
    QWidget w;
    w.setWindowTitle("Euro Truck Simulator 2");
    w.show();
    QCoreApplication::processEvents();
    const auto id = static_cast<calvora::platform::WindowId>(w.winId());
    for (auto _ : state) benchmark::DoNotOptimize(calvora::platform::window_info(id));
}
BENCHMARK(BM_WindowInfo)->Unit(benchmark::kMicrosecond);

void BM_ListOneProcessesWindows(benchmark::State& state) {
    std::vector<std::unique_ptr<QWidget>> windows;
    for (int i = 0; i < 4; ++i) {
        windows.push_back(std::make_unique<QWidget>());
        windows.back()->setWindowTitle(QString("Fereastra %1").arg(i));
        windows.back()->show();
    }
    QCoreApplication::processEvents();
    const int pid = static_cast<int>(::getpid());
    const auto ours = [pid](int p) { return p == pid; };
    for (auto _ : state) benchmark::DoNotOptimize(calvora::platform::list_top_level_windows(ours));
}
BENCHMARK(BM_ListOneProcessesWindows)->Unit(benchmark::kMicrosecond);

// Two timers that do nothing, rescheduled like the poll (60 ms) and the focus check (160 ms):
// what the event loop's wake-ups alone cost, the floor under the two idle figures.
struct EmptyTimers {
    calvora::platform::Dispatcher& ui;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    void every(int ms) {
        std::weak_ptr<bool> weak = alive;
        ui.schedule(ms, [this, weak, ms] {
            if (weak.lock()) every(ms);
        });
    }
};

// Idle CPU over `seconds` of Qt's event loop, with or without the poll and the focus check.
void idle_cpu(benchmark::State& state, bool with_poll, bool with_hud, bool empty_timers = false) {
    constexpr int SECONDS = 10;
    for (auto _ : state) {
        calvora::test::QtTestDispatcher ui;
        calvora::test::OverlayContext c;
        calvora::tracker::AppContext ctx{c.state, c.clock, ui, c.threads, c.prompt, c.ctx.folders};
        calvora::platform::SystemKeyStates keys;
        std::unique_ptr<InGameHUDOverlay> hud;
        std::unique_ptr<HotkeyPoller> poller;
        if (with_hud) {
            hud = std::make_unique<InGameHUDOverlay>(
                ctx,
                InGameHudHooks{[](calvora::platform::WindowId own) {
                                   return calvora::tracker::game::is_ets2_foreground(own);
                               },
                               [] {}},
                std::nullopt);
        }
        if (with_poll) {
            poller = std::make_unique<HotkeyPoller>(ui, keys, HotkeyHooks{});
            poller->start_global_hotkey_listener();
        }
        std::unique_ptr<EmptyTimers> empty;
        if (empty_timers) {
            empty = std::make_unique<EmptyTimers>(EmptyTimers{ui});
            empty->every(HOTKEY_POLL_MS);
            empty->every(160);
        }
        QEventLoop loop;
        QTimer::singleShot(200, &loop, [] {});  // let start-up settle before measuring
        QTimer::singleShot(300, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        QTimer::singleShot(SECONDS * 1000, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = process_cpu_seconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    }
}
void BM_IdleApplicationOnly(benchmark::State& state) { idle_cpu(state, false, false); }
void BM_IdleEmptyTimersAt60And160ms(benchmark::State& state) { idle_cpu(state, false, false, true); }
void BM_IdleHotkeyPollOnly(benchmark::State& state) { idle_cpu(state, true, false); }
void BM_IdleHudFocusCheckOnly(benchmark::State& state) { idle_cpu(state, false, true); }
void BM_IdleHotkeyPollAndHudFocusCheck(benchmark::State& state) { idle_cpu(state, true, true); }
BENCHMARK(BM_IdleApplicationOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleEmptyTimersAt60And160ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHotkeyPollOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHudFocusCheckOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleHotkeyPollAndHudFocusCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    calvora::test::init_test_environment();
    if (!calvora::test::start_xcb_display()) return 1;
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
