// Sine tones through libpulse-simple. Failures are swallowed: a beep is never worth an error.
#include "calvora/platform/beep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <pulse/error.h>
#include <pulse/simple.h>

namespace calvora::platform {

namespace {

// Turns short lists of tones into 16-bit mono samples and plays them on a thread obtained from the
// caller's launcher. The two sound functions pick a tone list and pass it to play_tones_async,
// whose thread runs play_tones: check for a server, render everything, then write and drain. The
// functions share no mutable state, and a failure ends as a false result or as silence.
constexpr int SAMPLE_RATE = 44100;

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One buffer for the whole sequence: short fades at both ends keep the speaker from clicking.
std::vector<int16_t> render(const std::vector<Tone>& tones) {
    std::vector<int16_t> pcm;
    constexpr double PI = 3.14159265358979323846;
    constexpr double AMPLITUDE = 0.35 * 32767.0;
    const int fade = SAMPLE_RATE / 200;  // 5 ms
    for (const Tone& t : tones) {
        const int n = std::max(0, t.duration_ms) * SAMPLE_RATE / 1000;
        for (int i = 0; i < n; ++i) {
            double env = 1.0;
            if (i < fade) env = static_cast<double>(i) / fade;
            // Taking the smaller ramp lets the fades overlap in a tone under 10 ms, which then
            // peaks below full level instead of jumping.
            if (n - i < fade) env = std::min(env, static_cast<double>(n - i) / fade);
            const double v = std::sin(2.0 * PI * t.frequency_hz * i / SAMPLE_RATE);
            pcm.push_back(static_cast<int16_t>(AMPLITUDE * env * v));
        }
        // The pause is written as silent samples, so the stream keeps the timing: 80 ms becomes
        // 3528 zeros. Negative lengths count as zero.
        pcm.insert(pcm.end(), std::max(0, t.pause_after_ms) * SAMPLE_RATE / 1000, int16_t{0});
    }
    return pcm;
}

}  // namespace

std::vector<Tone> warning_tones(bool over_limit) {
    if (over_limit) return {Tone{600, 350, 0}};
    return {Tone{1250, 150, 0}};
}

std::vector<Tone> teleport_tones() { return {Tone{1200, 250, 80}, Tone{800, 350, 0}}; }

bool audio_server_available() {
    // A non-empty PULSE_SERVER is taken at its word, without a probe; the server it names need not
    // have a local socket.
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        if (is_socket(std::string(rt) + "/pulse/native")) return true;
    }
    return is_socket("/run/user/" + std::to_string(::getuid()) + "/pulse/native") ||
           is_socket("/var/run/pulse/native");
}

bool play_tones(const std::vector<Tone>& tones) {
    try {
        if (tones.empty() || !audio_server_available()) return false;
        const std::vector<int16_t> pcm = render(tones);
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_S16LE;
        spec.rate = SAMPLE_RATE;
        spec.channels = 1;
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "Calvora Tracker", PA_STREAM_PLAYBACK, nullptr,
                                     "warning", &spec, nullptr, nullptr, &err);
        if (!s) return false;
        bool ok = pa_simple_write(s, pcm.data(), pcm.size() * sizeof(int16_t), &err) == 0;
        // The drain blocks until the queued samples have played, since freeing the stream earlier
        // would cut the sound off. It stands before ok so that it runs even after a failed write.
        ok = pa_simple_drain(s, &err) == 0 && ok;
        pa_simple_free(s);
        return ok;
    } catch (...) {
        return false;
    }
}

void play_tones_async(std::vector<Tone> tones, ThreadLauncher& launcher) {
    try {
        // The closure owns the tones, because the thread can outlive this call.
        launcher.start("beep", [tones = std::move(tones)] { play_tones(tones); });
    } catch (...) {
        // No thread, no beep.
    }
}

void play_warning_sound(bool over_limit, ThreadLauncher& launcher) {
    play_tones_async(warning_tones(over_limit), launcher);
}

void play_teleport_sound(ThreadLauncher& launcher) { play_tones_async(teleport_tones(), launcher); }

}  // namespace calvora::platform
