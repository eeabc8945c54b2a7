/*
 * Creates a plain X window, sets its title, position and state, then maps it; the destructor takes
 * it down again. The display connection is borrowed from the caller and must stay open longer than
 * the object.
 */
#include "plain_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace calvora::test {

PlainWindow::PlainWindow(void* display, const std::string& title, int x, int y, int w, int h, bool fullscreen)
    : m_display(display) {
    Display* d = static_cast<Display*>(display);
    const Window id = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                          static_cast<unsigned>(h), 0, 0, GAME_COLOR);
    m_id = id;
    XStoreName(d, id, title.c_str());
    // USPosition marks the place as the user's choice, so that a window manager keeps it instead
    // of placing the window itself.
    XSizeHints hints{};
    hints.flags = USPosition;
    hints.x = x;
    hints.y = y;
    XSetWMNormalHints(d, id, &hints);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, id, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Set before mapping, because a window manager reads the initial state from this property when
    // the window is mapped.
    if (fullscreen) {
        const Atom state = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(d, id, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&state), 1);
    }
    XMapWindow(d, id);
    XFlush(d);
}

PlainWindow::~PlainWindow() {
    Display* d = static_cast<Display*>(m_display);
    XDestroyWindow(d, m_id);
    XFlush(d);
}

}  // namespace calvora::test
