// What a person does with the mouse and keyboard on a private X display (see x_display.h):
// press the window manager's close button in a window's title bar, and hold a key chord long
// enough for a program that polls key states (every 60 ms) to see it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace calvora::test {

class XDisplay;

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// The middle of the close button that openbox draws at the right end of the window's title
// bar, from the client's place on the root window and the frame extents the window manager
// publishes (_NET_FRAME_EXTENTS); nothing when the window or its frame is not there.
std::optional<ScreenPoint> close_button_point(const XDisplay& display, unsigned long window);

// Moves the pointer to the close button and clicks it; false when there is no frame to click.
bool click_close_button(const XDisplay& display, unsigned long window);

// Holds `keys` (xdotool names, e.g. "ctrl+shift+p") down for `hold`, then releases them.
bool hold_keys(const XDisplay& display, const std::string& keys,
               std::chrono::milliseconds hold = std::chrono::milliseconds(300));

}  // namespace calvora::test
