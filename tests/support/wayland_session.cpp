#include "wayland_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>

#include "test_env.h"

namespace calvora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WaylandSession::SavedVariable::SavedVariable(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) value = v;
}

WaylandSession::SavedVariable::~SavedVariable() {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

WaylandSession::WaylandSession() : WaylandSession(Options{}) {}

WaylandSession::WaylandSession(const Options& options) { start(options); }

WaylandSession::~WaylandSession() {
    // Weston ends its XWayland with it; the Xvfb goes last (member order), and the saved
    // variables are put back after that.
    m_weston.terminate(std::chrono::milliseconds(3000));
}

void WaylandSession::start(const Options& options) {
    m_width = options.width;
    m_height = options.height;
    XDisplay::Options host;
    host.window_manager = false;
    host.compositor = false;
    host.width = options.width;
    host.height = options.height;
    m_host = std::make_unique<XDisplay>(host);
    if (!m_host->ok()) {
        m_error = "no Xvfb for weston: " + m_host->error();
        return;
    }
    static std::atomic<int> serial{0};
    m_socket = "calvora-wl-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    m_log = make_temp_dir("weston") / "weston.log";
    ChildProcess::Options o;
    o.argv = {"/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman", "--width=" + std::to_string(options.width),
              "--height=" + std::to_string(options.height), "--xwayland", "--socket=" + m_socket, "--idle-time=0",
              "--no-config", "--log=" + m_log.string()};
    o.env = {{"DISPLAY", m_host->name()}};
    o.err = m_log.parent_path() / "weston.err";
    if (!m_weston.start(o)) {
        m_error = "weston did not start (is it installed?): " + m_weston.error();
        return;
    }
    // Weston picks XWayland's display number itself and says which in its log.
    std::smatch m;
    const std::regex listening("xserver listening on display (:\\d+)");
    const bool announced = wait_until([&] {
        const std::string text = read_text(m_log);
        return std::regex_search(text, m, listening) || !m_weston.running();
    }, 15s) && m_weston.running();
    if (!announced) {
        m_error = "weston did not offer XWayland: " + log();
        return;
    }
    m_x_display = m[1];
    ::setenv("DISPLAY", m_x_display.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", m_socket.c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    // The first X client starts XWayland; the session is ready once weston's X window manager
    // has announced itself there.
    const std::string wm_check = "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'";
    if (!wait_until([&] { return run(wm_check) == 0; }, 20s)) {
        m_error = "XWayland or weston's window manager did not come up on " + m_x_display + ": " + log();
    }
}

int WaylandSession::run(const std::string& command_line) const {
    return m_host->run("DISPLAY=" + m_x_display + "; export DISPLAY; " + command_line);
}

int WaylandSession::run_on_host(const std::string& command_line) const {
    return m_host->run("DISPLAY=" + m_host->name() + "; export DISPLAY; " + command_line);
}

// Weston's X11 backend moves its pointer by the differences between the host's motion events,
// so its pointer can sit off the host's (a motion it did not see). Pushed into two opposite
// corners, it is held at the output's edges and lines up with the host's pointer; then the click.
bool WaylandSession::click(int x, int y) const {
    const std::string far_corner = std::to_string(m_width - 1) + " " + std::to_string(m_height - 1);
    return run_on_host("xdotool mousemove 0 0 mousemove " + far_corner + " mousemove " + std::to_string(x) + " " +
                       std::to_string(y) + " click 1") == 0;
}

bool WaylandSession::screenshot(const fs::path& file) const {
    return run_on_host("import -window root '" + file.string() + "'") == 0;
}

std::string WaylandSession::log() const { return read_text(m_log) + read_text(m_log.parent_path() / "weston.err"); }

}  // namespace calvora::test
