// calvora-telemetry-sim: plays a scripted drive into the game's telemetry shared memory so
// the tracker can be shown and tested without the game.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "game_presence.h"
#include "scenario.h"
#include "shm_writer.h"

namespace {

using namespace calvora::tools;

// Reads the command line, loads a scenario and plays it frame by frame in real time. play() joins
// three parts: the player works out each frame's values, Game owns the shared-memory writer,
// process and window, and Hold blocks inside the writer's hook when a step asks for it. For each
// step the player first reports whether the game starts, stops or crashes, Game carries that out,
// and then the frames follow. The signal handler only sets g_stop, which the waiting loops poll,
// so the program unwinds normally and Game's destructor cleans up.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

const char* USAGE =
    "Usage: calvora-telemetry-sim [options] SCENARIO.json\n"
    "\n"
    "Publishes a scripted drive into the telemetry shared memory that the Calvora tracker\n"
    "reads, as the game's telemetry plugin would.\n"
    "\n"
    "Options:\n"
    "  --shm-name NAME   shared-memory name (default /SCSTelemetry)\n"
    "  --game-process    run a stand-in process named eurotrucks2 while the game \"runs\"\n"
    "  --game-window     open an X11 window titled \"Euro Truck Simulator 2\" (needs DISPLAY)\n"
    "  --loop            play the scenario again and again until stopped\n"
    "  --rate HZ         frames per second (default: the scenario's rate_hz, else 20)\n"
    "  --check           only check the scenario file, then exit\n"
    "  --quiet           print nothing while playing\n"
    "  --help            show this text\n"
    "\n"
    "A step with \"until_file\": PATH ends as soon as that file exists (its duration is then\n"
    "the longest it lasts), so a test can hold the truck in a state until it says go on.\n"
    "A step with \"hold\": {\"at\": POINT, \"until_file\": PATH} stops the writer right after\n"
    "POINT the first time the step reaches it: it creates PATH.held, then waits until PATH\n"
    "exists (at most the step's duration), so a test can read a half-written block. POINT is\n"
    "one of: start.header config.truck config.job config.job_empty config.trailer\n"
    "frame.paused frame.start event.flip event.wipe event.figures figures frame.channels\n"
    "frame.end shutdown.header shutdown.unlink crash.\n"
    "\n"
    "The game's side as the plugin sees it: after a start only the render time moves for\n"
    "\"loading_s\" (default 1 s); \"game\": \"stop\" shuts the block down and ends the game\n"
    "process \"exit_s\" later (default 0.5 s); \"game\": \"crash\" leaves the block frozen and\n"
    "kills the process; \"event\": \"delivered\" or \"cancelled\" flips, wipes the job, then\n"
    "writes its figures; \"job_config\": \"empty\" (or \"event\": \"vanished\") ends the job\n"
    "without wiping it; \"trailer_config\": true zeroes trailer slot 0 until the next values.\n"
    "Stop with Ctrl+C: the shared memory (also one a crash left), the stand-in process and the\n"
    "window are removed. A killed simulator still takes its stand-in process along.\n"
    "Exit status: 0 done, 1 runtime failure (also: the X display went away), 2 bad arguments\n"
    "or scenario file.\n";

struct Options {
    std::string scenario;
    std::string shm_name = calvora::platform::DEFAULT_TELEMETRY_SHM_NAME;
    bool game_process = false;
    bool game_window = false;
    bool loop = false;
    bool check = false;
    bool quiet = false;
    std::optional<double> rate;
};

// The game as the tracker sees it: the block plus, on request, a process and a window.
class Game {
public:
    // Keeps references to the options and the scenario, so both must outlive this object.
    Game(const Options& o, const Scenario& sc, StepHook hook) : m_opts(o), m_scenario(sc), m_hook(std::move(hook)) {}
    ~Game() { finish(); }

    void start() {
        // A process from an earlier stop() may still be waiting out exit_s; it must go before the
        // new game appears.
        end_process();
        m_writer = std::make_unique<TelemetryShmWriter>(m_opts.shm_name, m_scenario.revision, 1, m_hook);
        m_left_block = false;
        if (m_opts.game_process) m_process.start();
        if (m_opts.game_window) m_window.open(m_process.pid() > 0 ? m_process.pid() : ::getpid());
    }
    // A normal exit: the plugin shuts the block down while the game process still runs a moment.
    void stop() {
        m_writer->shutdown();
        m_writer.reset();
        // Only notes the time; pump() ends the process on the first frame after it. With exit_s
        // 0.5 at 20 frames per second that is 500 to about 550 ms later, and the window stays open
        // until then.
        m_process_end = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(m_scenario.exit_s));
        m_process_ending = true;
    }
    // A crash: the block stays as it was, alive and frozen; the process is gone at once.
    void crash() {
        m_writer->crash();
        m_writer.reset();
        // With the writer gone, finish() has to unlink the block by its name.
        m_left_block = true;
        m_window.close();
        m_process.kill();
    }
    // Ends the game as the simulator ends; a block a crash left behind goes too.
    void finish() {
        m_writer.reset();
        end_process();
        if (m_left_block) ::shm_unlink(m_opts.shm_name.c_str());
        m_left_block = false;
    }
    TelemetryShmWriter* writer() { return m_writer.get(); }
    // Answers the window's X server and ends the game process when its time has come. False when
    // the X display is gone.
    bool pump() {
        // Comes first because it also closes the window; a closed window then reports true from
        // its own pump().
        if (m_process_ending && std::chrono::steady_clock::now() >= m_process_end) end_process();
        return m_window.pump();
    }

private:
    void end_process() {
        m_window.close();
        m_process.stop();
        m_process_ending = false;
    }

    const Options& m_opts;
    const Scenario& m_scenario;
    StepHook m_hook;
    std::unique_ptr<TelemetryShmWriter> m_writer;
    GameProcess m_process;
    GameWindow m_window;
    bool m_process_ending = false;
    std::chrono::steady_clock::time_point m_process_end;
    bool m_left_block = false;
};

// Returns -1 to go on, else the exit status for main. Arguments are handled from left to right and
// the first one that fails or asks for help decides: --rate 0 --help ends with status 2.
int parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                std::cerr << "calvora-telemetry-sim: " << name << " needs a value\n";
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::cout << USAGE;
            return 0;
        } else if (a == "--shm-name") {
            auto v = value("--shm-name");
            if (!v) return 2;
            // Two characters is the shortest name, such as /a; a lone slash and /a/b are refused.
            if (v->size() < 2 || (*v)[0] != '/' || v->find('/', 1) != std::string::npos || v->size() > 200) {
                std::cerr << "calvora-telemetry-sim: --shm-name must look like /Name (one leading slash)\n";
                return 2;
            }
            o.shm_name = *v;
        } else if (a == "--game-process") {
            o.game_process = true;
        } else if (a == "--game-window") {
            o.game_window = true;
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--rate") {
            auto v = value("--rate");
            if (!v) return 2;
            char* end = nullptr;
            const double r = std::strtod(v->c_str(), &end);
            // Catches an empty text, leftovers as in 20x, and nan, which fails both comparisons;
            // that is why the range test is written as a negation.
            if (end == v->c_str() || *end || !(r >= 1 && r <= 200)) {
                std::cerr << "calvora-telemetry-sim: --rate must be a number from 1 to 200\n";
                return 2;
            }
            o.rate = r;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "calvora-telemetry-sim: unknown option " << a << "\n\n" << USAGE;
            return 2;
        } else if (o.scenario.empty()) {
            o.scenario = a;
        } else {
            std::cerr << "calvora-telemetry-sim: only one scenario file, please\n";
            return 2;
        }
    }
    if (o.scenario.empty()) {
        std::cerr << "calvora-telemetry-sim: no scenario file given\n\n" << USAGE;
        return 2;
    }
    return -1;
}

// Sleeps until `deadline` in small slices so a signal stops us promptly.
void sleep_until(std::chrono::steady_clock::time_point deadline) {
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        // sleep_for may carry on sleeping after a signal was handled, so no slice is longer than
        // 50 ms; a one-second wait notices g_stop within one slice.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(50)));
    }
}

// A step's hold: armed at the step's start, it stops the writer once at the named point.
struct Hold {
    std::optional<ScenarioHold> what;
    std::chrono::steady_clock::time_point deadline;

    void at(std::string_view step) {
        if (!what || step != what->at) return;
        // Copied and disarmed before the wait, so the point stops the writer once and later frames
        // pass it freely.
        const ScenarioHold h = *what;
        what.reset();
        // The empty .held file tells the test that the writer now stands at the point, so it must
        // exist before the wait begins.
        std::ofstream(h.until_file + ".held").flush();
        std::error_code ec;
        // The deadline counts from the step's start: in a 10 s step that reaches the point after 4
        // s, the wait lasts 6 s at most. In a step of 0 s it has passed already, so only the .held
        // file is made.
        while (!g_stop && std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(h.until_file, ec))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
};

int play(const Scenario& sc, const Options& o) {
    const double rate = o.rate.value_or(sc.rate_hz);
    const double dt = 1.0 / rate;
    // Declared before game, whose hook refers to it: game is destroyed first, so hold outlives
    // every call of the hook.
    Hold hold;
    Game game(o, sc, [&hold](std::string_view step) { hold.at(step); });
    ScenarioPlayer player(sc);
    game.start();
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(dt));
    int round = 0;
    do {
        // From the second round on the player begins afresh. A game still running keeps its block;
        // one that stopped or crashed is started again.
        if (round++ > 0) {
            player.reset();
            if (!game.writer()) game.start();
        }
        if (!o.quiet) std::cout << "▶ " << (sc.name.empty() ? o.scenario : sc.name) << std::endl;
        for (std::size_t i = 0; i < sc.steps.size() && !g_stop; ++i) {
            const ScenarioStep& step = sc.steps[i];
            // Armed before the game change below, because starting, stopping and crashing pass
            // writer points of their own.
            hold.what = step.hold;
            hold.deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(step.duration));
            const GameChange change = player.begin_step(i);
            const char* said = nullptr;
            if (change == GameChange::Stop) {
                game.stop();
                said = "game stopped";
            } else if (change == GameChange::Crash) {
                game.crash();
                said = "game crashed";
            } else if (change == GameChange::Start) {
                game.start();
                said = "game started";
            }
            if (!o.quiet && said) std::cout << "  " << said << std::endl;
            if (!o.quiet && step.changes.contains("note"))
                std::cout << "  " << step.changes["note"].get<std::string>() << std::endl;
            // 2.5 s at 20 frames per second gives 50 frames; 0 s still gives one, so the step's
            // changes can be published.
            const long frames = std::max(1L, std::lround(step.duration * rate));
            for (long f = 0; f < frames && !g_stop; ++f) {
                std::error_code ec;
                // Not looked at on the first frame, so a step whose file exists already still gets
                // one frame for its changes.
                if (!step.until_file.empty() && f > 0 && std::filesystem::exists(step.until_file, ec)) break;
                // A step of 0 s changes values without moving the truck or the game clock.
                player.tick(step.duration > 0 ? dt : 0.0);
                if (game.writer()) player.publish(*game.writer(), dt);
                if (!game.pump()) {
                    std::cerr << "calvora-telemetry-sim: the X display went away\n";
                    return 1;
                }
                if (step.duration > 0) {
                    // After a hold the frames go on from now instead of catching up in a burst.
                    next = std::max(next + period, std::chrono::steady_clock::now() - period);
                    sleep_until(next);
                }
            }
            // Disarms a hold that never fired, so a restart of the loop or the final clean-up
            // cannot trip it.
            hold.what.reset();
        }
    } while (o.loop && !g_stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int rc = parse_args(argc, argv, o); rc >= 0) return rc;

    Scenario sc;
    try {
        sc = load_scenario_file(o.scenario);
    } catch (const ScenarioError& e) {
        std::cerr << "calvora-telemetry-sim: bad scenario: " << e.what() << "\n";
        return 2;
    }
    // Ends before any shared memory, process or window exists. The seconds printed count steps
    // with until_file at their longest.
    if (o.check) {
        std::cout << o.scenario << ": ok, " << sc.steps.size() << " steps, " << sc.total_seconds() << " s\n";
        return 0;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    try {
        // An exception from play() has destroyed its Game by the time the handler below prints, so
        // the clean-up comes before the message.
        const int rc = play(sc, o);
        if (!o.quiet && rc == 0) std::cout << (g_stop ? "stopped" : "done") << std::endl;
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "calvora-telemetry-sim: " << e.what() << "\n";
        return 1;
    }
}
