// A Windows program that plays the game's side of the plugin interface under Wine: it loads
// every DLL in its plugins\ folder, calls their init, creates Local\SCSTelemetry as the
// telemetry plugin does and plays a simulator scenario into it, calling the plugins' paused,
// started and frame-end callbacks where the game would; at the end it shuts the plugins down
// as a closing game does (or dies at a "crash" step).
//
// Usage: calvora-game-host.exe <scenario.json>   (Linux paths are reached through Z:)
//        calvora-game-host.exe --bench <frames>   frames at 200 Hz, each stamped (QueryPerformanceCounter,
//          100 ns units) at BENCH_STAMP just before the frame-end callbacks, which are timed; prints
//          their median, 99th percentile and largest time in microseconds
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "game_plugin_api.h"
#include "scenario.h"
#include "shm_writer.h"

namespace {

using namespace calvora::mirror;
using namespace calvora::tools;

struct Registration {
    std::uint32_t event;
    EventCallback callback;
    void* context;
};
std::vector<Registration> g_registrations;

void game_log(std::int32_t type, const char* message) {
    std::printf("[game log %d] %s\n", static_cast<int>(type), message ? message : "");
    std::fflush(stdout);
}

std::int32_t register_for_event(std::uint32_t event, EventCallback callback, void* context) {
    if (!callback || event < EVENT_FRAME_START || event > 6) return -3;
    g_registrations.push_back({event, callback, context});
    return RESULT_OK;
}

std::int32_t unregister_from_event(std::uint32_t event) {
    std::erase_if(g_registrations, [&](const Registration& r) { return r.event == event; });
    return RESULT_OK;
}

void fire(std::uint32_t event) {
    for (const auto& r : std::vector<Registration>(g_registrations))
        if (r.event == event) r.callback(event, nullptr, r.context);
}

struct Plugin {
    HMODULE module;
    void (*shutdown)();
};

std::vector<Plugin> load_plugins() {
    wchar_t exe[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe, n);
    dir = dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"plugins\\";
    static const InitParams params{"Euro Truck Simulator 2", "eut2", 0x00010012, 0, game_log, register_for_event,
                                   unregister_from_event, nullptr, nullptr};
    std::vector<Plugin> plugins;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((dir + L"*.dll").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return plugins;
    do {
        HMODULE module = ::LoadLibraryW((dir + found.cFileName).c_str());
        if (!module) continue;
        auto init = reinterpret_cast<std::int32_t (*)(std::uint32_t, const void*)>(
            reinterpret_cast<void*>(::GetProcAddress(module, "scs_telemetry_init")));
        auto shutdown = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(::GetProcAddress(module, "scs_telemetry_shutdown")));
        if (!init || init(API_VERSION_1_01, &params) != RESULT_OK) {
            ::FreeLibrary(module);
            continue;
        }
        plugins.push_back({module, shutdown});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return plugins;
}

// A Linux path as this Wine process reaches it.
std::string windows_path(const std::string& linux_path) {
    return !linux_path.empty() && linux_path[0] == '/' ? "Z:" + linux_path : linux_path;
}

bool exists(const std::string& linux_path) {
    return ::GetFileAttributesA(windows_path(linux_path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

double seconds_now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void sleep_until(double deadline) {
    for (double now = seconds_now(); now < deadline; now = seconds_now())
        ::Sleep(static_cast<DWORD>(std::ceil((deadline - now) * 1000.0)));
}

// The last bytes of the block, unused by the plugin.
constexpr std::size_t BENCH_STAMP = calvora::platform::telemetry_layout::BLOCK_SIZE - 8;

std::int64_t ticks() {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return t.QuadPart;
}

int bench(long frames) {
    std::vector<Plugin> plugins = load_plugins();
    TelemetryShmWriter writer;
    SimFrame frame;
    frame.city_src = "Bench";
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(frames));
    for (long i = 0; i < frames + 200; ++i) {  // the first frames open the blocks
        frame.speed = static_cast<float>(i % 30);
        writer.write(frame);
        const std::int64_t start = ticks();
        std::memcpy(writer.raw() + BENCH_STAMP, &start, sizeof start);
        fire(EVENT_FRAME_END);
        const std::int64_t end = ticks();
        if (i >= 200) us.push_back(static_cast<double>(end - start) * 1e6 / static_cast<double>(frequency.QuadPart));
        ::Sleep(5);
    }
    std::sort(us.begin(), us.end());
    std::printf("frame-end callbacks (mirror copy) over %ld frames: median %.2f us, p99 %.2f us, max %.2f us "
                "(timer %lld Hz)\n",
                frames, us[us.size() / 2], us[us.size() * 99 / 100], us.back(), static_cast<long long>(frequency.QuadPart));
    std::fflush(stdout);
    writer.shutdown();
    for (const auto& p : plugins)
        if (p.shutdown) p.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bench") return bench(std::max(100L, std::atol(argv[2])));
    if (argc != 2) {
        std::fprintf(stderr, "usage: calvora-game-host.exe <scenario.json>\n");
        return 2;
    }
    Scenario sc;
    try {
        sc = load_scenario_file(windows_path(argv[1]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bad scenario: %s\n", e.what());
        return 2;
    }

    // The game initialises its plugins first; the telemetry plugin's block comes after the
    // mirror's init, so the mirror has to find it later.
    std::vector<Plugin> plugins = load_plugins();
    std::printf("plugins loaded: %u\n", static_cast<unsigned>(plugins.size()));
    std::fflush(stdout);

    std::optional<ScenarioHold> hold;
    double hold_deadline = 0;
    std::optional<TelemetryShmWriter> writer;
    writer.emplace(calvora::platform::DEFAULT_TELEMETRY_SHM_NAME, sc.revision, 1, [&](std::string_view step) {
        // The game calls every plugin as the frame goes on; the telemetry plugin has just written.
        if (step == "frame.paused") fire(writer->raw()[calvora::platform::telemetry_layout::PAUSED] ? EVENT_PAUSED : EVENT_STARTED);
        if (step == "frame.start") fire(EVENT_FRAME_START);
        if (step == "frame.end") fire(EVENT_FRAME_END);
        if (hold && step == hold->at) {
            std::ofstream(windows_path(hold->until_file + ".held")).flush();
            while (!exists(hold->until_file) && seconds_now() < hold_deadline) ::Sleep(10);
            hold.reset();
        }
    });

    ScenarioPlayer player(sc);
    const double dt = 1.0 / sc.rate_hz;
    double next = seconds_now();
    bool running = true;
    for (std::size_t i = 0; i < sc.steps.size() && running; ++i) {
        const ScenarioStep& step = sc.steps[i];
        hold = step.hold;
        hold_deadline = seconds_now() + step.duration;
        switch (player.begin_step(i)) {
            case GameChange::Crash:
                std::printf("game crashed\n");
                std::fflush(stdout);
                ::TerminateProcess(::GetCurrentProcess(), 3);
                break;
            case GameChange::Stop: running = false; continue;
            case GameChange::Start:
                std::fprintf(stderr, "a game start is not played by this host\n");
                return 2;
            case GameChange::None: break;
        }
        const long frames = std::max(1L, std::lround(step.duration * sc.rate_hz));
        for (long f = 0; f < frames; ++f) {
            if (!step.until_file.empty() && f > 0 && exists(step.until_file)) break;
            player.tick(step.duration > 0 ? dt : 0.0);
            player.publish(*writer, dt);
            if (step.duration > 0) {
                next = std::max(next + dt, seconds_now() - dt);
                sleep_until(next);
            }
        }
    }

    // A normal exit: the telemetry plugin's shutdown, then the others', while the process lives on.
    writer->shutdown();
    for (const auto& p : plugins)
        if (p.shutdown) p.shutdown();
    for (const auto& p : plugins) ::FreeLibrary(p.module);
    std::printf("game closed\n");
    std::fflush(stdout);
    sleep_until(seconds_now() + sc.exit_s);
    return 0;
}
