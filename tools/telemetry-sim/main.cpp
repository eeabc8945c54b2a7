// calvora-telemetry-sim: plays a scripted drive into the game's telemetry shared memory so
// the tracker can be shown and tested without the game.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    "Stop with Ctrl+C: the shared memory, the stand-in process and the window are removed.\n"
    "Exit status: 0 done, 1 runtime failure, 2 bad arguments or scenario file.\n";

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
    Game(const Options& o, std::uint32_t revision) : m_opts(o), m_revision(revision) {}

    void start() {
        m_writer = std::make_unique<TelemetryShmWriter>(m_opts.shm_name, m_revision);
        if (m_opts.game_process) m_process.start();
        if (m_opts.game_window) m_window.open(m_process.pid() > 0 ? m_process.pid() : ::getpid());
    }
    void stop() {
        m_window.close();
        m_process.stop();
        m_writer.reset();  // marks the plugin stopped and unlinks the block
    }
    TelemetryShmWriter* writer() { return m_writer.get(); }
    void pump() { m_window.pump(); }

private:
    const Options& m_opts;
    std::uint32_t m_revision;
    std::unique_ptr<TelemetryShmWriter> m_writer;
    GameProcess m_process;
    GameWindow m_window;
};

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
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                  std::chrono::milliseconds(50)));
    }
}

int play(const Scenario& sc, const Options& o) {
    const double rate = o.rate.value_or(sc.rate_hz);
    const double dt = 1.0 / rate;
    Game game(o, sc.revision);
    game.start();
    bool running = true;
    ScenarioPlayer player(sc);
    auto next = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(dt));
    int round = 0;
    do {
        if (round++ > 0) {
            player.reset();
            if (!running) {
                game.start();
                running = true;
            }
        }
        if (!o.quiet) std::cout << "▶ " << (sc.name.empty() ? o.scenario : sc.name) << std::endl;
        for (std::size_t i = 0; i < sc.steps.size() && !g_stop; ++i) {
            const GameChange change = player.begin_step(i);
            if (change == GameChange::Stop && running) {
                game.stop();
                running = false;
                if (!o.quiet) std::cout << "  game stopped" << std::endl;
            } else if (change == GameChange::Start && !running) {
                game.start();
                running = true;
                if (!o.quiet) std::cout << "  game started" << std::endl;
            }
            if (!o.quiet && sc.steps[i].changes.contains("note"))
                std::cout << "  " << sc.steps[i].changes["note"].get<std::string>() << std::endl;
            const long frames = std::max(1L, std::lround(sc.steps[i].duration * rate));
            const std::string& until_file = sc.steps[i].until_file;
            for (long f = 0; f < frames && !g_stop; ++f) {
                std::error_code ec;
                if (!until_file.empty() && f > 0 && std::filesystem::exists(until_file, ec)) break;
                player.tick(sc.steps[i].duration > 0 ? dt : 0.0);
                if (running) game.writer()->write(player.frame());
                const auto events = player.take_events();
                if (running)
                    for (SimEvent e : events) game.writer()->fire(e);
                game.pump();
                if (sc.steps[i].duration > 0) {
                    next += period;
                    sleep_until(next);
                }
            }
        }
    } while (o.loop && !g_stop);
    game.stop();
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
        const int rc = play(sc, o);
        if (!o.quiet) std::cout << (g_stop ? "stopped" : "done") << std::endl;
        return rc;
    } catch (const std::exception& e) {
        std::cerr << "calvora-telemetry-sim: " << e.what() << "\n";
        return 1;
    }
}
