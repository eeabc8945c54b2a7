// A plain Xlib top-level window for window tests, on its own connection (as another program's
// window would be): title, class, _NET_WM_PID as given; mapped and waited for until the window
// manager lists it.
#pragma once

#include <gtest/gtest.h>  // before Xlib: its macros clash with gtest names

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>

#include "calvora/platform/desktop_windows.h"
#include "test_env.h"

namespace calvora::test {

// Opens its own X connection, creates a 320 by 200 window, sets its title, class and optional
// process id, then maps it and polls the platform's window list until the window appears or five
// seconds pass. The properties go on before the mapping, so the window manager finds them when it
// first sees the window. Later calls retitle, minimise or withdraw the same window, each flushing
// its requests because nothing here runs an event loop that would send them. The destructor ends
// both window and connection, so copying is disabled.
class TestWindow {
public:
    TestWindow(const std::string& title, const std::string& class_name, int pid) {
        m_display = XOpenDisplay(nullptr);
        // With no server to connect to, the window id stays 0 and the destructor has nothing to
        // release.
        if (!m_display) return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 10, 10, 320, 200, 0,
                                       0, 0xffffff);
        set_title(title);
        XClassHint hint{};
        // XClassHint takes non-const char pointers, so local strings lend it writable storage that
        // lives until the call has sent the names.
        std::string instance = "instance-" + class_name;
        hint.res_name = instance.data();
        std::string cls = class_name;
        hint.res_class = cls.data();
        XSetClassHint(m_display, m_window, &hint);
        if (pid > 0) {
            // Xlib reads format 32 data as an array of long, even where long has 64 bits; passing
            // the address of the int would read beyond it.
            const long value = pid;
            XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_PID", False),
                            XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapWindow(m_display, m_window);
        XFlush(m_display);
        wait_until([this] { return listed(); }, std::chrono::seconds(5));
    }
    ~TestWindow() {
        if (!m_display) return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    platform::WindowId id() const { return m_window; }

    void set_title(const std::string& title) {
        XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_NAME", False),
                        XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        XFlush(m_display);
    }
    // WM_NAME alone (no _NET_WM_NAME), in the given encoding: "STRING" (Latin-1 bytes),
    // "UTF8_STRING", or "COMPOUND_TEXT" (converted from UTF-8 by Xlib).
    void set_plain_title(const std::string& bytes, const char* encoding) {
        // Readers that know _NET_WM_NAME prefer it to WM_NAME, so the title set by the constructor
        // would hide this one.
        XDeleteProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_NAME", False));
        if (std::string(encoding) == "COMPOUND_TEXT") {
            char* list[1] = {const_cast<char*>(bytes.c_str())};
            XTextProperty text{};
            // A positive result counts characters that could not be converted and still yields a
            // property; only negative results are errors, with no value to set or free.
            if (Xutf8TextListToTextProperty(m_display, list, 1, XCompoundTextStyle, &text) >= Success) {
                XSetWMName(m_display, m_window, &text);
                XFree(text.value);
            }
        } else {
            XChangeProperty(m_display, m_window, XA_WM_NAME, XInternAtom(m_display, encoding, False), 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
        }
        XFlush(m_display);
    }
    void minimise() {
        XIconifyWindow(m_display, m_window, DefaultScreen(m_display));
        XFlush(m_display);
    }
    void withdraw() {
        XWithdrawWindow(m_display, m_window, DefaultScreen(m_display));
        XFlush(m_display);
    }
    // IsViewable needs the window and its ancestors mapped, so a minimised window gives false.
    bool viewable() const {
        XWindowAttributes attrs{};
        return XGetWindowAttributes(m_display, m_window, &attrs) && attrs.map_state == IsViewable;
    }
    bool listed() const {
        for (const auto& w : platform::list_top_level_windows()) {
            if (w.id == m_window) return true;
        }
        return false;
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

}  // namespace calvora::test
