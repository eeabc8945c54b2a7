// What the driver sees of a window on a test's X display: where it sits on the screen, and the
// colour of a pixel in a screenshot.
#pragma once

#include <filesystem>

namespace calvora::test {

struct ScreenRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// A window's place on the screen and its size, as X has them; all 0 when it is not there.
// `display` is a Display*.
ScreenRect screen_rect(void* display, unsigned long window);

// The colour of one pixel of a screenshot as 0xrrggbb, or -1 when it cannot be read.
long pixel_at(const std::filesystem::path& shot, int px, int py);

}  // namespace calvora::test
