// Toolkit platform choice for X11 and Wayland sessions.
#include "calvora/platform/display_session.h"

#include <cstdlib>

namespace calvora::platform {

std::optional<std::string> preferred_toolkit_platform(const char* display, const char* user_choice) {
    if (user_choice && *user_choice) return std::nullopt;
    if (!display || !*display) return std::nullopt;
    return std::string("xcb");
}

void prefer_x11_platform() {
    if (const auto choice = preferred_toolkit_platform(std::getenv("DISPLAY"), std::getenv("QT_QPA_PLATFORM"))) {
        ::setenv("QT_QPA_PLATFORM", choice->c_str(), 1);
    }
}

}  // namespace calvora::platform
