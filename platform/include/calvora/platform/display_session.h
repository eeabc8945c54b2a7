// The window system a program's toolkit meets: on a Wayland session, X through XWayland.
#pragma once

#include <optional>
#include <string>

namespace calvora::platform {

// The toolkit platform to ask for: "xcb" when an X display is there (`display`, DISPLAY), a
// Wayland session's XWayland included, because only on X can the HUD and the phone place
// themselves, stay on top and be found among the desktop's windows (the game runs on X too,
// natively or under Proton). Nothing when the user chose a platform (`user_choice`,
// QT_QPA_PLATFORM, non-empty) or when there is no X display.
std::optional<std::string> preferred_toolkit_platform(const char* display, const char* user_choice);

// Applies that choice to this process's QT_QPA_PLATFORM. Call before the toolkit starts.
void prefer_x11_platform();

}  // namespace calvora::platform
