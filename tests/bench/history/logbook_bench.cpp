// The logbook with 10,000 jobs stored: the first screen as the driver opens the view (the
// overview, the chart and the first page read, laid out and painted at the window's default
// size), with the file already open and opened anew; and what a job's end costs the thread
// that reports it (the listener): the write only queued, the worker writes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <memory>

#include "calvora/platform/clock.h"
#include "calvora/platform/thread_launcher.h"
#include "history/history_recorder.h"
#include "history/history_store.h"
#include "history/logbook.h"
#include "test_env.h"
#include "ui/look.h"
#include "ui/tracker_window.h"

namespace {

using namespace calvora::tracker::history;
namespace fs = std::filesystem;

constexpr int JOBS = 10'000;

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// 10,000 jobs, one every 2 h back from now, every ending.
const fs::path& stored_logbook() {
    static const fs::path file = [] {
        const fs::path f = calvora::test::make_temp_dir("logbook-bench") / HISTORY_FILE_NAME;
        HistoryStore store(f);
        const double now = now_s();
        for (int i = 0; i < JOBS; ++i) {
            JobRecord j;
            j.job_sig = "route_" + std::to_string(i) + "_" + std::to_string(static_cast<long long>(now) - i * 7200);
            j.started_at = now - i * 7200.0 - 5400;
            j.ended_at = now - i * 7200.0;
            j.origin = "București (Transilvania Trans)";
            j.destination = "Cluj-Napoca (Posped)";
            j.cargo = "Mobilă";
            j.market = "Piața Mărfurilor (Cargo Market)";
            j.km = 300 + i % 700;
            j.earnings = 9000 + i % 5000;
            j.damage = (i % 40) * 0.1;
            j.ending = static_cast<JobEnding>(i % 6);
            j.points = i % 17 == 0 ? 1 : 0;
            store.add_ended(j);
        }
        return f;
    }();
    return file;
}

class BenchWindow : public calvora::tracker::ui::TrackerWindow {
public:
    std::function<std::shared_ptr<HistoryStore>()> open;
    std::shared_ptr<HistoryStore> history_store() override { return open(); }
};

void first_screen(benchmark::State& state, bool open_each_time) {
    std::shared_ptr<HistoryStore> kept = std::make_shared<HistoryStore>(stored_logbook());
    BenchWindow w;
    w.open = [&] { return open_each_time ? std::make_shared<HistoryStore>(stored_logbook()) : kept; };
    calvora::tracker::ui::apply_dark_theme(*qApp);
    w.build_ui_layout();
    w.resize(980, 710);
    w.show_app_screen();
    w.show();
    QApplication::processEvents();
    for (auto _ : state) {
        state.PauseTiming();
        w.switch_view("dashboard");
        QApplication::processEvents();
        state.ResumeTiming();
        w.switch_view("logbook");
        QApplication::processEvents();
        benchmark::DoNotOptimize(w.logbook_view->view_logbook->grab());  // laid out and painted
    }
    state.counters["rows"] = w.logbook_view->jobs_model->rowCount();
}

void BM_LogbookFirstScreen(benchmark::State& state) { first_screen(state, false); }
void BM_LogbookFirstScreenOpeningTheFile(benchmark::State& state) { first_screen(state, true); }
BENCHMARK(BM_LogbookFirstScreen)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogbookFirstScreenOpeningTheFile)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The store's part of it: the overview (week, month, 14 days) and the first page.
void BM_LogbookFirstScreenRead(benchmark::State& state) {
    HistoryStore store(stored_logbook());
    const double now = now_s();
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_overview(store, now));
        benchmark::DoNotOptimize(store.page(LIST_PAGE));
    }
}
BENCHMARK(BM_LogbookFirstScreenRead)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The reporting thread's cost of one ended job; the worker writes meanwhile on its own thread.
void BM_JobEndQueuedByTheListener(benchmark::State& state) {
    const fs::path file = calvora::test::make_temp_dir("logbook-queue") / HISTORY_FILE_NAME;
    calvora::platform::JoiningLauncher threads;
    calvora::platform::SystemClock& clock = calvora::platform::SystemClock::instance();
    HistoryRecorder rec(file, threads, clock, [](const std::string&) {});
    rec.store();  // opened at the tracker's start, not on the listener's first job
    long long n = 0;
    JobRecord j;
    j.origin = "Berlin (Posped)";
    j.destination = "Praha (Tradeaux)";
    j.cargo = "Lemn";
    j.ending = JobEnding::cancelled;
    for (auto _ : state) {
        j.job_sig = "q_" + std::to_string(n++);
        rec.job_ended(j);
    }
    threads.join_all();
    state.counters["written"] = static_cast<double>(rec.store()->count());
}
BENCHMARK(BM_JobEndQueuedByTheListener)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    calvora::test::init_test_environment();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
