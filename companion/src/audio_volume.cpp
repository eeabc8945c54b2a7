// Per-application volume: the companion's sound plays through the web engine's helper
// processes, so every PulseAudio sink input whose process binary names either program is set.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "calvora/companion/bridge.h"

#ifdef CALVORA_HAVE_PULSE
#include <pulse/pulseaudio.h>
#endif

namespace calvora::companion {

#ifdef CALVORA_HAVE_PULSE
namespace {

// Owns one connection to the sound server. The destructor lets go of the context before the loop,
// because the context runs on the loop's API; either may still be null when setup stopped early.
struct Session {
    pa_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    ~Session() {
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (loop) pa_mainloop_free(loop);
    }
    // Iterates the loop until `done` or the context fails.
    template <typename Pred>
    bool run_until(Pred done) {
        // The cap counts wake-ups, not time: each pass blocks in pa_mainloop_iterate until
        // something happens. The last check of done() covers an event that came with the final
        // pass.
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            const pa_context_state_t s = pa_context_get_state(ctx);
            if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) return false;
            if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
        }
        return done();
    }
    // Takes over the reference to the operation and drops it on success and failure alike. A null
    // operation, which is how PulseAudio reports a request it could not issue, counts as failed.
    bool wait(pa_operation* op) {
        if (!op) return false;
        const bool ok = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_operation_unref(op);
        return ok;
    }
};

struct Stream {
    uint32_t index;
    uint8_t channels;
};

// Compares in lower case, so "QtWebEngineProcess" matches. The name is null for a stream that does
// not state its binary.
bool matches(const char* binary) {
    if (!binary) return false;
    std::string b = binary;
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
    return b.find("cabphone") != std::string::npos || b.find("qtwebengineprocess") != std::string::npos;
}

}  // namespace
#endif

// Returns how many streams were changed; 0 covers both no matching stream and a failure, and only
// the failures are logged.
int set_audio_volume(double level, bool muted, DebugLog* log) {
    if (!std::isfinite(level)) {
        if (log) log->log_debug("set_audio_volume error: level is not a number");
        return 0;
    }
    // Clamping comes after the finite check, since a NaN would pass through it and reach lround. A
    // level of 1.7 becomes 1.0.
    level = std::clamp(level, 0.0, 1.0);
#ifdef CALVORA_HAVE_PULSE
    Session s;
    s.loop = pa_mainloop_new();
    s.ctx = s.loop ? pa_context_new(pa_mainloop_get_api(s.loop), "cabphone-volume") : nullptr;
    // With NOAUTOSPAWN a missing sound server is an error here; the library does not start one.
    if (!s.ctx || pa_context_connect(s.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !s.run_until([&] { return pa_context_get_state(s.ctx) == PA_CONTEXT_READY; })) {
        if (log) {
            log->log_debug(std::string("set_audio_volume error: ") +
                           (s.ctx ? pa_strerror(pa_context_errno(s.ctx)) : "no sound server"));
        }
        return 0;
    }
    std::vector<Stream> streams;
    // PulseAudio calls this for each stream and once more with eol set. The info is valid only
    // during the call, so the two needed values are copied out.
    auto collect = [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        if (eol || !info) return;
        if (matches(pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))) {
            static_cast<std::vector<Stream>*>(user)->push_back({info->index, info->channel_map.channels});
        }
    };
    if (!s.wait(pa_context_get_sink_input_info_list(s.ctx, collect, &streams))) {
        if (log) log->log_debug("set_audio_volume error: the sound server did not list its streams");
        return 0;
    }
    int changed = 0;
    // PA_VOLUME_NORM is full volume, 65536, so a level of 0.5 gives 32768.
    const pa_volume_t v = static_cast<pa_volume_t>(std::lround(level * PA_VOLUME_NORM));
    for (const Stream& st : streams) {
        pa_cvolume cv;
        // Each channel gets the same volume; a stream reporting no channels is treated as stereo.
        pa_cvolume_set(&cv, st.channels ? st.channels : 2, v);
        const bool ok = s.wait(pa_context_set_sink_input_volume(s.ctx, st.index, &cv, nullptr, nullptr)) &&
                        s.wait(pa_context_set_sink_input_mute(s.ctx, st.index, muted ? 1 : 0, nullptr, nullptr));
        if (ok) ++changed;  // a stream that went away meanwhile is skipped
    }
    return changed;
#else
    (void)muted;
    if (log) log->log_debug("set_audio_volume error: built without PulseAudio");
    return 0;
#endif
}

}  // namespace calvora::companion
