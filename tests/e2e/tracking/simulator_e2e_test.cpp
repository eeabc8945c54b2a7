// The real simulator program writing real shared memory, read by the real reader inside a
// running listener: what the tracker does with a scripted drive, and how the simulator ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "calvora/platform/processes.h"
#include "calvora/platform/telemetry_reader.h"
#include "tracking_fixture.h"
#include "x_display.h"

namespace calvora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started simulator: its process id, which must be reaped with wait_exit, and the files its
// output lands in, which stay readable after it has exited.
struct Child {
    pid_t pid = -1;
    fs::path out, err;
};

// Starts the simulator with stdout and stderr in files.
Child start_sim(const std::vector<std::string>& args) {
    Child c;
    const fs::path dir = make_temp_dir("sim");
    c.out = dir / "out.txt";
    c.err = dir / "err.txt";
    const std::string exe = (build_bin_dir() / "calvora-telemetry-sim").string();
    // The paths are built before the fork, so parent and child agree on them: the child opens the
    // files and the parent later reads them by name.
    c.pid = ::fork();
    if (c.pid == 0) {
        const int o = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // execv wants mutable char pointers, hence the casts. They point into exe and args, which
        // stay alive until the exec replaces the process.
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    // Only the parent gets here. If the exec failed, the child ended with 127, which wait_exit
    // then returns as its exit code.
    return c;
}

// Returns the exit code after a normal end, 128 plus the signal number after a fatal signal
// (SIGKILL is 9, so 137), and -1 on a timeout. The pid is reaped on the way, so call it once per
// child.
int wait_exit(pid_t pid, std::chrono::seconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop polls every 20 ms
        // instead of blocking past the deadline.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The child was killed and reaped here, so nothing lingers after a timeout; -1 cannot be
    // confused with a real exit code or with 128 plus a signal.
    return -1;
}

std::string scenario(const char* name) { return (build_bin_dir() / "telemetry-scenarios" / name).string(); }

// The pid keeps test programs running at the same time apart, the tag keeps the tests within one
// program apart. The leading slash also lets the name be appended directly to "/dev/shm".
std::string shm_name(const char* tag) { return "/calvora-e2e-" + std::to_string(::getpid()) + "-" + tag; }

// Linux shows POSIX shared memory as files, so "/calvora-e2e-42-term" is looked up as
// "/dev/shm/calvora-e2e-42-term".
bool shm_exists(const std::string& name) { return fs::exists("/dev/shm" + name); }

// Stand-in game processes started by a simulator with this pid (their parent).
std::vector<int> game_processes_of(pid_t sim) {
    std::vector<int> out;
    auto procs = platform::list_processes();
    // A failed listing counts as no processes, so callers that poll simply try again.
    if (!procs) return out;
    for (const auto& p : *procs) {
        if (p.image_name != "eurotrucks2") continue;
        const std::string stat = read_text("/proc/" + std::to_string(p.pid) + "/stat");
        // The stat line reads "pid (name) state ppid ...". The name may itself hold spaces or
        // parentheses, so the fields are counted from the last closing one.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        // Two characters on from the parenthesis is the state letter, which %*c drops: from "S
        // 4321 ..." the result is 4321. If nothing parses, ppid stays 0 and matches no simulator.
        std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
        if (ppid == sim) out.push_back(p.pid);
    }
    return out;
}

TEST(SimulatorCli, HelpAndBadScenarios) {
    auto help = start_sim({"--help"});
    EXPECT_EQ(wait_exit(help.pid), 0);
    EXPECT_NE(read_text(help.out).find("Usage: calvora-telemetry-sim"), std::string::npos);

    // Well-formed JSON with one unknown key, so the refusal has to come from checking the steps
    // and not from the parser.
    const fs::path bad = make_temp_dir("bad") / "bad.json";
    write_text(bad, R"({"steps": [{"duration": 1, "speed": 80}]})");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{bad.string()}, "steps[0]: unknown key \"speed\""},
        {{"/nonexistent/x.json"}, "cannot open the scenario file"},
        {{"--rate", "0", scenario("clean_delivery.json")}, "--rate must be a number"},
        {{"--shm-name", "no-slash", scenario("clean_delivery.json")}, "--shm-name must look like"},
        {{}, "no scenario file given"},
    };
    for (const auto& c : cases) {
        auto r = start_sim(c.args);
        // Usage and scenario errors share exit code 2, which sets them apart from a failed exec
        // (127) and from a signal (128 and up).
        EXPECT_EQ(wait_exit(r.pid), 2) << c.says;
        EXPECT_NE(read_text(r.err).find(c.says), std::string::npos) << read_text(r.err);
    }
}

TEST(SimulatorCli, StopsCleanlyOnSigtermAndRemovesWhatItMade) {
    const std::string name = shm_name("term");
    // With --loop the drive does not run out by itself, so the signal is what ends the program.
    auto sim = start_sim({"--shm-name", name, "--game-process", "--loop", "--quiet", scenario("demo_drive.json")});
    // Block and process must both be up before the signal; otherwise the checks that they are gone
    // would pass without proving anything.
    ASSERT_TRUE(wait_until([&] { return shm_exists(name) && !game_processes_of(sim.pid).empty(); }, 10s));
    const int game_pid = game_processes_of(sim.pid).front();
    // The link has to be read while the process lives, because its /proc entry goes with it.
    const fs::path game_dir = fs::read_symlink("/proc/" + std::to_string(game_pid) + "/exe").parent_path();
    EXPECT_TRUE(fs::exists(game_dir));
    ::kill(sim.pid, SIGTERM);
    // Exit code 0 shows that the signal was handled; death by an unhandled SIGTERM would give 143.
    EXPECT_EQ(wait_exit(sim.pid, 10s), 0);
    EXPECT_FALSE(shm_exists(name));
    EXPECT_FALSE(platform::process_alive(game_pid));
    EXPECT_FALSE(fs::exists(game_dir));
}

TEST(SimulatorCli, PresentsTheGameWindow) {
    auto& x = XDisplay::shared();
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string name = shm_name("win");
    auto sim = start_sim({"--shm-name", name, "--game-process", "--game-window", "--loop", "--quiet",
                          scenario("demo_drive.json")});
    platform::WindowInfo game;
    // The result is kept and asserted only after the simulator has been stopped, so a window that
    // does not appear leaves no looping process behind.
    const bool found = wait_until(
        [&] {
            for (const auto& w : platform::list_top_level_windows())
                if (w.title == "Euro Truck Simulator 2") {
                    game = w;
                    return true;
                }
            return false;
        },
        10s);
    // Looked up before the signal, while the window's process still exists.
    const auto names = found ? platform::process_image_names(game.pid) : std::vector<std::string>{};
    ::kill(sim.pid, SIGINT);
    EXPECT_EQ(wait_exit(sim.pid, 10s), 0);
    ASSERT_TRUE(found);
    EXPECT_TRUE(game.visible);
    // The window says it belongs to the stand-in game process.
    EXPECT_NE(std::find(names.begin(), names.end(), "eurotrucks2"), names.end());
    EXPECT_FALSE(shm_exists(name));
}

// The block as it is now, read through its file; empty when there is none.
struct Block {
    // Copies the bytes once, so a Block is a snapshot: a later state of the memory needs a new
    // Block.
    explicit Block(const std::string& name) : bytes(read_text("/dev/shm" + name)) {}
    template <typename T>
    T at(std::size_t offset) const {
        // A value that would reach past the end of the block comes back as zero, so a missing
        // block reads as zeros. The memcpy allows offsets that are not aligned for T.
        T v{};
        if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
        return v;
    }
    std::string text(std::size_t offset) const {
        // Reads at most 64 bytes and stops at the first null; near the end of the block, the
        // string's own terminator stops it.
        return offset < bytes.size() ? std::string(bytes.c_str() + offset, ::strnlen(bytes.c_str() + offset, 64)) : "";
    }
    std::string bytes;
};

namespace L = platform::telemetry_layout;

// A job taken at once (no loading time), then `steps`.
fs::path job_scenario(const std::string& steps, const std::string& top = "") {
    const fs::path file = make_temp_dir("scn") / "scenario.json";
    // Both arguments are pasted in as raw JSON: steps is a list of objects without brackets, and
    // top must end with a comma because "steps" follows it.
    write_text(file, R"({"loading_s": 0, )" + top + R"("steps": [
        {"duration": 1, "speed_kmh": 40, "job": {"city_src": "Berlin", "city_dst": "Praha", "income": 900, "planned_km": 30}},
        )" + steps + "]}");
    return file;
}

TEST(SimulatorCli, StandInGameProcessDiesWithAKilledSimulator) {
    const std::string name = shm_name("kill");
    auto sim = start_sim({"--shm-name", name, "--game-process", "--loop", "--quiet", scenario("demo_drive.json")});
    ASSERT_TRUE(wait_until([&] { return !game_processes_of(sim.pid).empty(); }, 10s));
    // Found before the kill, since the search goes by parent pid and an orphaned process gets
    // another parent.
    const int game_pid = game_processes_of(sim.pid).front();
    ::kill(sim.pid, SIGKILL);
    EXPECT_EQ(wait_exit(sim.pid, 10s), 128 + SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !platform::process_alive(game_pid); }, 5s));
    // Like a killed game, a killed simulator leaves its block behind.
    ::shm_unlink(name.c_str());
}

TEST(SimulatorCli, HoldStopsTheWriterBetweenTwoStepsUntilReleased) {
    const fs::path go = make_temp_dir("hold") / "go";
    const fs::path held = go.string() + ".held";
    // The hold and the step name the same file, so a single write releases both. The step's 20
    // seconds would outlast the 10 second wait for the exit below.
    const auto file = job_scenario(R"({"duration": 20, "event": "delivered", "delivered": {"revenue": 950},
        "hold": {"at": "event.wipe", "until_file": ")" + go.string() + R"("}, "until_file": ")" + go.string() + R"("},
        {"duration": 0.5})");
    const std::string name = shm_name("hold");
    auto sim = start_sim({"--shm-name", name, "--quiet", file.string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 10s)) << read_text(sim.err);
    const Block wiped(name);
    EXPECT_EQ(wiped.text(L::CITY_SRC), "");
    EXPECT_EQ(wiped.at<std::uint64_t>(L::JOB_INCOME), 0u);
    // The halfway state: the delivered flag is already up and the job fields are blank, but the
    // job flag still stands and the revenue is not there yet.
    EXPECT_EQ(wiped.bytes[L::JOB_DELIVERED], 1);
    EXPECT_EQ(wiped.bytes[L::ON_JOB], 1);
    EXPECT_EQ(wiped.at<std::int64_t>(L::DELIVERED_REVENUE), 0) << "figures written before they were due";
    std::this_thread::sleep_for(300ms);
    // An unchanged render time after 300 ms shows that the writer as a whole stands still, not
    // just the delivery fields.
    EXPECT_EQ(Block(name).at<std::uint64_t>(L::RENDER_TIME), wiped.at<std::uint64_t>(L::RENDER_TIME)) << "not held";

    write_text(go, "");
    EXPECT_TRUE(wait_until([&] { return Block(name).at<std::int64_t>(L::DELIVERED_REVENUE) == 950; }, 5s));
    EXPECT_EQ(wait_exit(sim.pid, 10s), 0);
    EXPECT_FALSE(shm_exists(name));
}

// A normal exit removes the block before the game process ends; a new start brings the job back;
// a crash kills the process and leaves the block alive but frozen until the simulator ends.
TEST(SimulatorCli, GameExitRestartAndCrash) {
    const fs::path dir = make_temp_dir("life");
    // Builds the "until_file" member for a file in dir. Each of the three steps waits for its own
    // file, so the test decides when the game starts again, crashes and ends.
    auto until = [&](const char* go) { return R"("until_file": ")" + (dir / go).string() + R"(")"; };
    const auto file = job_scenario(R"({"duration": 30, "game": "stop", )" + until("started") + R"(},
        {"duration": 30, "game": "start", )" + until("crashed") + R"(},
        {"duration": 30, "game": "crash", )" + until("end") + R"(})",
                                   R"("exit_s": 1.5, )");
    const std::string name = shm_name("life");
    auto sim = start_sim({"--shm-name", name, "--game-process", "--quiet", file.string()});
    ASSERT_TRUE(wait_until([&] { return !game_processes_of(sim.pid).empty(); }, 10s));
    int game = game_processes_of(sim.pid).front();
    ASSERT_TRUE(wait_until([&] { return !shm_exists(name); }, 10s));
    // The exit_s of 1.5 leaves the process running for a while after the block goes, which gives
    // this check its window.
    EXPECT_TRUE(platform::process_alive(game)) << "the game process ended before its plugin shut down";
    EXPECT_TRUE(wait_until([&] { return !platform::process_alive(game); }, 5s));

    write_text(dir / "started", "");
    // While the block is absent, text gives an empty string, so the poll just goes on until the
    // job is back.
    ASSERT_TRUE(wait_until([&] { return Block(name).text(L::CITY_SRC) == "Berlin"; }, 10s));
    EXPECT_EQ(Block(name).bytes[L::ON_JOB], 1);
    // The new game process may still be between its fork and its exec when the block shows the job.
    ASSERT_TRUE(wait_until([&] { return !game_processes_of(sim.pid).empty(); }, 10s));
    // The restarted game has a new pid, and the crash check below must watch that one.
    game = game_processes_of(sim.pid).front();

    write_text(dir / "crashed", "");
    ASSERT_TRUE(wait_until([&] { return !platform::process_alive(game); }, 10s));
    const Block frozen(name);
    EXPECT_EQ(frozen.bytes[L::SDK_ACTIVE], 1);
    EXPECT_EQ(frozen.text(L::CITY_SRC), "Berlin");
    std::this_thread::sleep_for(300ms);
    // Compares the whole block, so a single byte written after the crash would fail the test.
    EXPECT_EQ(Block(name).bytes, frozen.bytes);

    write_text(dir / "end", "");
    EXPECT_EQ(wait_exit(sim.pid, 10s), 0);
    EXPECT_FALSE(shm_exists(name));
}

// The tracker side with real time, the real reader and a game test over the process list.
class LiveTracking : public ::testing::Test {
protected:
    // ctx is declared after state, ui, threads and prompt, so these are already constructed when
    // it is built from them.
    LiveTracking() : ctx{state, platform::SystemClock::instance(), ui, threads, prompt, test_folders()} {
        ctx.log = [this](const std::string& t) {
            std::lock_guard l(rec.m);
            rec.logs.push_back(t);
        };
        ctx.play_warning_sound = [this](bool over) {
            std::lock_guard l(rec.m);
            rec.warning_beeps.push_back(over);
        };
        state.is_logged_in = true;
    }
    ~LiveTracking() override {
        // Tracking is switched off first so that the workers can finish and be joined; then the
        // posts they left are run while the view and the engine still exist.
        state.is_tracking = false;
        threads.join_all();
        ui.run_posted();
    }

    void start(const std::string& name) {
        TrackingHooks h;
        // Only children of this test's simulator count as the game, so other simulators on the
        // machine do not interfere. Set m_sim before calling start, or the game reads as not
        // running.
        h.is_ets2_running = [this] { return m_sim > 0 && !game_processes_of(m_sim).empty(); };
        h.submit_completed_job = [this](const std::string& sig) {
            // The snapshot is taken before rec.m is locked, so this hook does not hold both locks
            // at once.
            auto j = state.job_snapshot();
            std::lock_guard l(rec.m);
            ++rec.submits;
            rec.submitted_sigs.push_back(sig);
            rec.submitted_records.push_back(j.job_data);
        };
        h.report_speed_infraction = [this](double s) {
            std::lock_guard l(rec.m);
            rec.infractions.push_back(s);
        };
        h.update_live_ui = [this](const LiveSample& s) {
            std::lock_guard l(rec.m);
            rec.live.push_back(s);
        };
        h.clear_session_state = [this] {
            std::lock_guard l(state.job_lock);
            state.job.is_disqualified_for_speed = false;
            state.job.max_speed_reached = 0.0;
        };
        engine = std::make_unique<TrackingEngine>(ctx, h, view,
                                                  std::make_unique<platform::ShmTelemetryReader>(name));
        engine->start_auto_tracking();
    }
    // Runs the UI thread's queue until `cond` holds.
    bool pump_until(const std::function<bool()>& cond, std::chrono::seconds timeout) {
        // Posts run on the calling thread before each check, so cond sees their effect on the
        // view. A plain wait_until would leave them queued.
        return wait_until(
            [&] {
                ui.run_posted();
                return cond();
            },
            timeout);
    }
    int submits() {
        std::lock_guard l(rec.m);
        return rec.submits;
    }

    shared::TrackerState state;
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    TrackingPrompt prompt;
    tracker::AppContext ctx;
    RecordingView view;
    HookLog rec;
    // Declared after the context, view and log it works with, so it is destroyed before them.
    std::unique_ptr<TrackingEngine> engine;
    pid_t m_sim = -1;
};

TEST_F(LiveTracking, CleanDeliveryFromTheSimulatorIsSubmittedOnce) {
    const std::string name = shm_name("clean");
    auto sim = start_sim({"--shm-name", name, "--game-process", "--quiet", scenario("clean_delivery.json")});
    m_sim = sim.pid;
    start(name);
    // The signature and record are stored under the same lock as the count, so once submits()
    // gives 1 the record can be read.
    ASSERT_TRUE(pump_until([&] { return submits() == 1; }, 40s)) << "route line: " << view.route.text;
    EXPECT_TRUE(view.called("route:📍 Berlin (Posped)  ➔  🏁 Praha (Tradeaux)"));
    EXPECT_EQ(view.connection.at(0), "● SINGLEPLAYER CONECTAT");
    {
        std::lock_guard l(rec.m);
        const auto& r = rec.submitted_records.at(0);
        EXPECT_EQ(r["origin"], "Berlin (Posped)");
        EXPECT_EQ(r["cargo"], "Lemn");
        EXPECT_EQ(r["market"], "Piața Mărfurilor (Cargo Market)");
        EXPECT_EQ(r["truck"], "Scania R 500");
        EXPECT_DOUBLE_EQ(r["distance"].get<double>(), 355.0);
        EXPECT_DOUBLE_EQ(r["earnings"].get<double>(), 12850.0);
        EXPECT_DOUBLE_EQ(r["damage"].get<double>(), 3.1);
        EXPECT_NEAR(r["max_speed"].get<double>(), 82.0, 0.05);
        EXPECT_EQ(r["disqualified"], false);
        // More than 60 samples shows that the live display was fed along the drive and not just at
        // its end.
        EXPECT_GT(rec.live.size(), 60u);
        EXPECT_TRUE(rec.infractions.empty());
    }
    // The simulator ends: its block and stand-in process go, and the tracker goes to standby.
    EXPECT_EQ(wait_exit(sim.pid, 30s), 0);
    EXPECT_FALSE(shm_exists(name));
    // Pumping goes on after the simulator has ended, because the standby text reaches the view
    // through the queue.
    ASSERT_TRUE(pump_until([&] { return !view.connection.empty() && view.connection[0] == "⏸️ DOAR APLICAȚIE (STANDBY)"; },
                           10s));
    // Going to standby must not send the finished job a second time.
    EXPECT_EQ(submits(), 1);
}

TEST_F(LiveTracking, GameRestartKeepsTheJobAndDeliversItOnce) {
    const std::string name = shm_name("restart");
    auto sim = start_sim({"--shm-name", name, "--game-process", "--quiet", scenario("game_restart.json")});
    m_sim = sim.pid;
    start(name);
    ASSERT_TRUE(pump_until([&] { return state.job_snapshot().has_active_job; }, 15s));
    // Remembered before the game goes away, to prove at the end that the job delivered is the same
    // one.
    const auto sig = state.job_snapshot().current_job_sig;
    ASSERT_TRUE(pump_until([&] { return !view.connection.empty() && view.connection[0] == "⏸️ DOAR APLICAȚIE (STANDBY)"; },
                           15s));
    // Standby alone must not drop the job, or the delivery after the restart would have nothing to
    // submit.
    EXPECT_TRUE(state.job_snapshot().has_active_job);
    ASSERT_TRUE(pump_until([&] { return submits() == 1; }, 30s));
    EXPECT_EQ(view.connection.at(0), "● SINGLEPLAYER CONECTAT");
    // The signature from before the restart is the one marked as submitted, so the returning job
    // was not taken for a new one.
    EXPECT_TRUE(state.job_snapshot().submitted_job_sigs.count(sig));
    EXPECT_EQ(wait_exit(sim.pid, 30s), 0);
}

}  // namespace
}  // namespace calvora::test
