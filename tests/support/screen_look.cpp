/*
 * Reads a window's geometry through Xlib and a screenshot's pixel through ImageMagick's convert.
 */
#include "screen_look.h"

#include <X11/Xlib.h>

#include <string>

#include "child_process.h"

namespace calvora::test {

ScreenRect screen_rect(void* display, unsigned long window) {
    auto* d = static_cast<Display*>(display);
    XWindowAttributes a{};
    Window child = 0;
    ScreenRect r;
    // The window's origin is translated to the root because a.x and a.y are relative to the
    // parent, which may be a window manager's frame.
    if (!XGetWindowAttributes(d, window, &a) || !XTranslateCoordinates(d, window, a.root, 0, 0, &r.x, &r.y, &child))
        return {};
    r.w = a.width;
    r.h = a.height;
    return r;
}

long pixel_at(const std::filesystem::path& shot, int px, int py) {
    ChildProcess::Options o;
    o.argv = {"/usr/bin/convert", shot.string(), "-crop", "1x1+" + std::to_string(px) + "+" + std::to_string(py),
              "-depth", "8", "-format", "%[hex:p{0,0}]", "info:"};
    const auto r = ChildProcess::run(o);
    if (r.status != 0 || r.out.size() < 6) return -1;
    // Six hex digits, two per channel: 1B2433 gives 0x1b2433, or 1778739.
    return std::stol(r.out.substr(0, 6), nullptr, 16);
}

}  // namespace calvora::test
