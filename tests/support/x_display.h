// A private X display for tests that need real windows, focus or keys: Xvfb on a free display
// number, openbox as window manager and xcompmgr as compositor. DISPLAY points at it while it
// lives; the three processes are stopped when it goes away (and die with the test process).
//
//   TEST(MyWindows, Foo) {
//       auto& x = calvora::test::XDisplay::shared();
//       ASSERT_TRUE(x.ok()) << x.error();
//       ...
//   }
//
// Create it on the main thread: the helper processes are tied to the creating thread's life.
#pragma once

#include <string>
#include <sys/types.h>

namespace calvora::test {

class XDisplay {
public:
    struct Options {
        bool window_manager = true;  // openbox
        bool compositor = true;      // xcompmgr (needs the window manager's screen ready)
        int width = 1280;
        int height = 1024;
    };

    XDisplay();
    explicit XDisplay(const Options& options);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // One display for the whole test process, started on first use, stopped at exit.
    static XDisplay& shared();

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // ":<n>", also exported as DISPLAY while this object lives.
    const std::string& name() const { return m_name; }

    // Runs a command line (through /bin/sh) against this display and waits for it; returns its
    // exit status (-1 when it could not be run). Handy for xdotool and setxkbmap.
    int run(const std::string& command_line) const;

    // Presses or releases the key with this X keycode (XTEST), whatever symbol the layout puts
    // on it; e.g. 49 is the key left of 1. False without a display.
    bool key_event(unsigned int keycode, bool press) const;

private:
    void start(const Options& options);
    void stop();

    std::string m_name;
    std::string m_error;
    std::string m_old_display;
    bool m_had_display = false;
    pid_t m_xvfb = -1;
    pid_t m_wm = -1;
    pid_t m_compositor = -1;
};

}  // namespace calvora::test
