// Warning tones through PulseAudio (the desktop stand-in for a PC-speaker beep).
// With no audio server nothing sounds and the calls return quickly.
#pragma once

#include <vector>

#include "calvora/platform/thread_launcher.h"

namespace calvora::platform {

struct Tone {
    int frequency_hz = 0;
    int duration_ms = 0;
    int pause_after_ms = 0;  // silence after the tone, inside the same stream
};

// The warning beep: 1250 Hz for 150 ms, or the over-limit tone, 600 Hz for 350 ms.
std::vector<Tone> warning_tones(bool over_limit);
// The teleport cancellation sound: 1200 Hz for 250 ms, 80 ms pause, 800 Hz for 350 ms.
std::vector<Tone> teleport_tones();

// True when a PulseAudio server socket can be named (PULSE_SERVER, the user's runtime
// folder or the system socket). Checked first so a missing server never autospawns one.
bool audio_server_available();

// Plays the tones one after another and returns when they have been played. False when no
// audio server is reachable or the stream fails; never throws.
bool play_tones(const std::vector<Tone>& tones);

// Each call plays on its own thread and returns at once; overlapping calls may overlap.
void play_tones_async(std::vector<Tone> tones, ThreadLauncher& launcher);
void play_warning_sound(bool over_limit, ThreadLauncher& launcher);
void play_teleport_sound(ThreadLauncher& launcher);

}  // namespace calvora::platform
