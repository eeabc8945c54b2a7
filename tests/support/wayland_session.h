// A Wayland desktop session for tests, as a driver on GNOME, KDE or Sway has one: weston with
// XWayland. Weston runs in a window of a private Xvfb (its x11 backend) rather than on its
// headless backend, because only so does the session have a seat: a click on the Xvfb reaches
// weston, which activates the window under the pointer, and a screenshot of the Xvfb shows
// what weston composed. While it lives, WAYLAND_DISPLAY names weston's socket (in this
// process's private XDG_RUNTIME_DIR), DISPLAY the XWayland server, and QT_QPA_PLATFORM is
// unset, so programs started from the test choose their platform as on a driver's desktop.
//
//   WaylandSession wl;
//   ASSERT_TRUE(wl.ok()) << wl.error();
//   ... start a program, wl.click(x, y), wl.screenshot(file) ...
//
// Create it on the main thread (the Xvfb is tied to the creating thread's life).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "x_display.h"

namespace calvora::test {

class WaylandSession {
public:
    struct Options {
        int width = 1280;  // weston's output: the size of the desktop the programs see
        int height = 1024;
    };

    WaylandSession();
    explicit WaylandSession(const Options& options);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // XWayland's display (":<n>"), exported as DISPLAY while this lives.
    const std::string& x_display() const { return m_x_display; }
    // Weston's socket name, exported as WAYLAND_DISPLAY while this lives.
    const std::string& wayland_display() const { return m_socket; }

    // Runs a command line (through /bin/sh) against XWayland and waits for it; its exit status
    // (-1 when it could not be run). For xdotool, xwininfo, xprop.
    int run(const std::string& command_line) const;
    // A left click at a desktop position, through weston's seat.
    bool click(int x, int y) const;
    // What weston shows, as an image file (ImageMagick `import`); false on failure.
    bool screenshot(const std::filesystem::path& file) const;
    // Weston's log, for failure messages.
    std::string log() const;

private:
    void start(const Options& options);
    int run_on_host(const std::string& command_line) const;

    // An environment variable as it was before the session, put back at its end.
    struct SavedVariable {
        explicit SavedVariable(const char* name);
        ~SavedVariable();
        const char* name;
        std::optional<std::string> value;
    };

    std::unique_ptr<XDisplay> m_host;
    SavedVariable m_display{"DISPLAY"}, m_wayland{"WAYLAND_DISPLAY"}, m_platform{"QT_QPA_PLATFORM"};
    ChildProcess m_weston;
    std::filesystem::path m_log;
    std::string m_socket, m_x_display, m_error;
    int m_width = 0, m_height = 0;
};

}  // namespace calvora::test
