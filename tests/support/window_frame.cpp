#include "window_frame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <thread>

#include "x_display.h"

namespace calvora::test {

namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Openbox's default theme: the title bar's buttons are about 16 px square, 3 px in from the
// frame's right edge, centred in the title bar.
constexpr int BUTTON_INSET = 11;

}  // namespace

std::optional<ScreenPoint> close_button_point(const XDisplay& display, unsigned long window) {
    std::unique_ptr<Display, CloseDisplay> d(XOpenDisplay(display.name().c_str()));
    if (!d) return std::nullopt;
    const Window root = DefaultRootWindow(d.get());
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d.get(), window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d.get(), window, root, 0, 0, &x, &y, &child)) return std::nullopt;

    // left, right, top, bottom
    const Atom extents_atom = XInternAtom(d.get(), "_NET_FRAME_EXTENTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d.get(), window, extents_atom, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        !data)
        return std::nullopt;
    long extents[4] = {0, 0, 0, 0};
    if (format == 32 && count == 4)
        for (int i = 0; i < 4; ++i) extents[i] = reinterpret_cast<long*>(data)[i];
    XFree(data);
    const long right = extents[1];
    const long top = extents[2];
    if (top <= 0) return std::nullopt;  // no title bar
    return ScreenPoint{x + attributes.width + static_cast<int>(right) - BUTTON_INSET,
                       y - static_cast<int>(top) / 2};
}

bool click_close_button(const XDisplay& display, unsigned long window) {
    const auto p = close_button_point(display, window);
    if (!p) return false;
    // No --sync: it waits for the pointer to move, forever when it is already there.
    return display.run("xdotool mousemove " + std::to_string(p->x) + " " + std::to_string(p->y) + " click 1") == 0;
}

bool hold_keys(const XDisplay& display, const std::string& keys, std::chrono::milliseconds hold) {
    if (display.run("xdotool keydown " + keys) != 0) return false;
    std::this_thread::sleep_for(hold);
    return display.run("xdotool keyup " + keys) == 0;
}

}  // namespace calvora::test
