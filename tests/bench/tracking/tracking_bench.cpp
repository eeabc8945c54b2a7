// Costs of the telemetry path: one sampling pass with its job evaluation, one snapshot read
// from shared memory, and the listener thread's CPU while a drive plays at full pace.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "core/app_context.h"
#include "scenario.h"
#include "shm_writer.h"
#include "test_env.h"
#include "tracking/tracking_engine.h"

namespace {

using namespace calvora;
using namespace calvora::tracker::tracking;

// Every question gets "no" and every folder choice comes back empty, so no pass can stop to wait
// for an answer.
class NoPrompt final : public tracker::Prompt {
public:
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    void show_info(const std::string&, const std::string&) override {}
    void show_warning(const std::string&, const std::string&) override {}
    void show_error(const std::string&, const std::string&) override {}
    std::optional<std::filesystem::path> choose_folder(const std::string&) override { return std::nullopt; }
};

// With empty overrides a timed pass still pays for the strings it builds and the virtual calls,
// but not for any drawing.
class NullView final : public TrackingView {
public:
    void set_route_line(const std::string&, const std::optional<std::string>&) override {}
    void set_cargo_line(const std::string&, const std::optional<std::string>&) override {}
    void set_market_badge(const std::string&, const std::string&, const std::string&) override {}
    void set_route_progress(double) override {}
    void set_max_speed_label(const std::string&, const std::string&) override {}
    void set_disqualified_banner(const BannerChange&) override {}
    void set_shift_timer(const std::string&) override {}
    void set_connection_state(const std::string&, const std::string&, const std::string&) override {}
    void set_mode_pill(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&) override {}
    void set_link_state(bool) override {}
    void set_gauge(double, const std::string&) override {}
    void set_hud_visible(bool) override {}
    void set_hud_button(const std::string&, const std::string&, const std::string&) override {}
};

// Runs posted work at once on the posting thread (the pass pays for building and running it).
class InlineDispatcher final : public platform::Dispatcher {
public:
    void post(std::function<void()> fn) override { fn(); }
    // The delay is dropped and the work runs before this returns, so a function that always
    // schedules itself again would recurse without end.
    void schedule(int, std::function<void()> fn) override { fn(); }
};

class ReplayReader final : public platform::TelemetryReader {
public:
    explicit ReplayReader(std::vector<platform::TelemetrySnapshot> s) : m_stream(std::move(s)) {}
    bool init() override { return true; }
    // The index wraps, so three samples come out as 0, 1, 2, 0 and so on. The stream must not be
    // empty, since the modulo would then divide by zero.
    platform::TelemetrySnapshot get_data() override { return m_stream[m_next++ % m_stream.size()]; }
    void deinit() override {}

private:
    std::vector<platform::TelemetrySnapshot> m_stream;
    std::size_t m_next = 0;
};

std::string scenario_path(const char* name) {
    return (test::build_bin_dir() / "telemetry-scenarios" / name).string();
}

// The demo drive as the reader sees it at 12.5 samples a second: recorded once through real
// shared memory.
std::vector<platform::TelemetrySnapshot> recorded_stream() {
    const auto sc = tools::load_scenario_file(scenario_path("demo_drive.json"));
    // The process id in the name keeps two benchmark processes running at once from writing to the
    // same block.
    tools::TelemetryShmWriter writer("/calvora-bench-record-" + std::to_string(::getpid()), sc.revision);
    platform::ShmTelemetryReader reader(writer.name());
    tools::ScenarioPlayer player(sc);
    std::vector<platform::TelemetrySnapshot> out;
    reader.init();
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        player.begin_step(i);
        // The division is truncated, so a 1 s step gives 12 frames, not 12.5. A step shorter than
        // 0.08 s would give 0 and is raised to 1, so each step leaves at least one sample.
        const int frames = std::max(1, static_cast<int>(sc.steps[i].duration / 0.08));
        for (int f = 0; f < frames; ++f) {
            player.tick(0.08);
            player.publish(writer, 0.08);
            // Read straight after the publish, so there is one sample for each published frame.
            // Nothing sleeps here: drive time moves only through the 0.08 passed to the player.
            out.push_back(reader.get_data());
        }
    }
    return out;
}

void BM_SamplingPass(benchmark::State& st) {
    // The library calls this function several times, for its trial runs and for each repetition.
    // The static keeps the recording to the first call, ahead of the timed loop.
    static const auto stream = recorded_stream();
    shared::TrackerState state;
    platform::FakeClock clock;
    InlineDispatcher ui;
    platform::JoiningLauncher threads;
    NoPrompt prompt;
    tracker::AppContext ctx{state, clock, ui, threads, prompt, test::test_folders()};
    NullView view;
    TrackingHooks hooks;
    hooks.is_ets2_running = [] { return true; };
    hooks.is_ets2_foreground = [] { return true; };
    state.is_tracking = true;
    state.shift_start_time = std::optional<double>(clock.now());
    // The reader takes its own copy of the stream and starts at sample 0, so every call of this
    // function replays the drive from the beginning.
    TrackingEngine engine(ctx, hooks, view, std::make_unique<ReplayReader>(stream));
    auto& listener = engine.listener();
    listener.begin_run();
    for (auto _ : st) {
        benchmark::DoNotOptimize(listener.run_pass());
        // Matches the 0.08 s between recorded samples, so the engine's clock and the replayed
        // drive move at the same rate. The call sits inside the timed loop and is part of the
        // measured cost.
        clock.advance(0.08);
    }
    st.counters["stream_samples"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_SamplingPass)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_SnapshotRead(benchmark::State& st) {
    tools::TelemetryShmWriter writer("/calvora-bench-read-" + std::to_string(::getpid()));
    const auto sc = tools::load_scenario_file(scenario_path("clean_delivery.json"));
    tools::ScenarioPlayer player(sc);
    // Steps count from zero, so this is the scenario's second step and the file needs at least
    // two.
    player.begin_step(1);
    player.tick(0.05);
    writer.write(player.frame());
    // Nothing writes while the reads are timed: a paused game's block is read as live (a still
    // block of a running game would be taken for a crashed one after 2 s).
    writer.set_paused(true);
    platform::ShmTelemetryReader reader(writer.name());
    if (!reader.init()) {
        st.SkipWithError("reader did not initialise");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(reader.get_data());
}
BENCHMARK(BM_SnapshotRead)->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

// Counts the CPU time of the calling thread only, so both readings of a difference must be taken
// on the thread being measured. 2 s and 500000000 ns give 2.5.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The real loop with real time: the demo drive played at 20 frames a second by a writer
// thread; the listener's own thread CPU over the wall time it ran.
void BM_ListenerCpuWhileDriving(benchmark::State& st) {
    const char* env = std::getenv("CALVORA_BENCH_DRIVE_SECONDS");
    // Sixty seconds when the variable is unset; atof turns text that is not a number into 0, which
    // ends the wait below at once.
    const double seconds = env ? std::atof(env) : 60.0;
    for (auto _ : st) {
        const std::string name = "/calvora-bench-drive-" + std::to_string(::getpid());
        const auto sc = tools::load_scenario_file(scenario_path("demo_drive.json"));
        tools::TelemetryShmWriter writer(name, sc.revision);
        std::atomic<bool> stop{false};
        std::thread drive([&] {
            tools::ScenarioPlayer player(sc);
            auto next = std::chrono::steady_clock::now();
            while (!stop) {
                for (std::size_t i = 0; i < sc.steps.size() && !stop; ++i) {
                    player.begin_step(i);
                    const int frames = std::max(1, static_cast<int>(sc.steps[i].duration * 20));
                    for (int f = 0; f < frames && !stop; ++f) {
                        player.tick(0.05);
                        player.publish(writer, 0.05);
                        // The deadline moves on from the previous deadline, not from the current
                        // time, so work does not add drift: after 3 ms of work the sleep lasts
                        // about 47 ms.
                        next += std::chrono::milliseconds(50);
                        std::this_thread::sleep_until(next);
                    }
                }
                // Starts the scenario over, so the drive can outlast its own length until stop is
                // set.
                player.reset();
            }
        });

        shared::TrackerState state;
        // Holds posted work until run_posted is called on the main thread, which keeps it out of
        // the listener's CPU time.
        platform::ManualDispatcher ui;
        platform::JoiningLauncher threads;
        NoPrompt prompt;
        tracker::AppContext ctx{state, platform::SystemClock::instance(), ui, threads, prompt, test::test_folders()};
        NullView view;
        TrackingHooks hooks;
        hooks.is_ets2_running = [] { return true; };
        hooks.is_ets2_foreground = [] { return true; };
        state.is_tracking = true;
        TrackingEngine engine(ctx, hooks, view, std::make_unique<platform::ShmTelemetryReader>(name));
        double cpu = 0.0, wall = 0.0;
        std::thread listener([&] {
            // Taken inside the thread because the CPU clock is per thread; a reading from the main
            // thread would measure the wrong one.
            const double c0 = thread_cpu_seconds();
            const auto w0 = std::chrono::steady_clock::now();
            engine.listener().real_telemetry_listener_loop();
            cpu = thread_cpu_seconds() - c0;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ui.run_posted();  // the UI thread's share, not the listener's
        }
        // Ends the listener loop so that the join can return. The drive thread is stopped only
        // afterwards, so frames keep arriving for as long as the listener runs.
        state.is_tracking = false;
        listener.join();
        stop = true;
        drive.join();
        ui.run_posted();
        // The listener thread wrote cpu and wall without a lock; the join above makes them
        // readable here. 0.6 s of CPU over 60 s of wall time gives 1 percent.
        st.counters["listener_cpu_percent"] = 100.0 * cpu / wall;
        st.counters["listener_cpu_s"] = cpu;
        st.counters["wall_s"] = wall;
    }
}
// One iteration already lasts the whole drive, so the count is fixed instead of left to the
// library. The result is in the counters, as the reported time mostly reflects the chosen length.
BENCHMARK(BM_ListenerCpuWhileDriving)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Runs before any benchmark, and so before the demo drive is recorded on first use.
    calvora::test::init_test_environment();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
