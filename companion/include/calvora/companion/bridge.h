// The page's host interface: what the phone page may ask of the program. The Qt layer exposes
// it to the page as the WebChannel object `bridge`; every result goes back as JSON text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "calvora/companion/phone_window.h"

namespace calvora::companion {

class Bridge {
public:
    struct Hooks {
        std::function<bool(const std::string& url)> open_url;          // the user's browser
        std::function<void(double level, bool muted)> set_audio_volume;
        platform::ThreadLauncher* launcher = nullptr;
    };
    // `phone` may be null: window operations then do nothing and still answer true.
    Bridge(PhoneWindow* phone, Hooks hooks) : m_phone(phone), m_hooks(std::move(hooks)) {}

    std::string bootstrap();
    std::string set_mode(const std::optional<std::string>& mode);
    std::string set_orientation(const std::optional<std::string>& orientation);
    std::string move_window(double dx, double dy);
    std::string save_position();
    std::string open_external(const std::string& url);
    std::string set_app_volume(double level, bool muted = false);

private:
    PhoneWindow* m_phone;
    Hooks m_hooks;
};

// Sets level (clamped to 0..1) and mute on the PulseAudio sink inputs of the companion and
// its web engine helpers. Logs "set_audio_volume error: ..." when the sound server cannot be
// reached; a failure on one stream is skipped. Returns how many streams were changed.
int set_audio_volume(double level, bool muted, DebugLog* log);

}  // namespace calvora::companion
