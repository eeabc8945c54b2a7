/*
 * Starts a virtual X server, then a window manager, then a compositor as child processes, and
 * holds back each next step until the one before it answers over X. start() records a failure in
 * m_error and skips the remaining steps; the constructor then calls stop(), so a failed object
 * keeps its message but no children. DISPLAY is state of the whole process: start() saves and
 * replaces it, stop() puts it back.
 */
#include "x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "test_env.h"

namespace calvora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Forks and execs argv; the child's stdout/stderr go to `log_fd` (or /dev/null), `keep_fd`
// is moved to fd 3 (or closed when -1). The child dies when the creating thread ends.
pid_t spawn(const std::vector<std::string>& argv, int log_fd, int keep_fd = -1) {
    // Built before the fork because allocating memory in the child is not async-signal-safe. The
    // pointers borrow from argv, which must stay alive until the exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork so that the child can notice a parent that ended before prctl took
    // effect: getppid then gives another pid, and the child exits instead of lingering.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 1);
    ::dup2(log_fd >= 0 ? log_fd : null_fd, 2);
    if (keep_fd >= 0) ::dup2(keep_fd, 3);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Reaps the child while reporting it: waitpid returns the pid once, and a later call gets -1,
// which reads as false here. start() therefore clears m_xvfb after a true result.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks with SIGTERM, polls for up to 3 s, then falls back to SIGKILL and a blocking wait. Setting
// pid to -1 turns a second call into a no-op.
void terminate(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(3);
    bool gone = false;
    while (Clock::now() < end) {
        if (exited(pid)) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Polls `ready` on a fresh connection every 20 ms; false when `child` dies or time runs out.
template <typename Ready>
bool wait_ready(const std::string& name, pid_t child, Ready ready, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        // waitpid takes -1 to mean any child, so the pid of a failed fork must not reach exited().
        if (child > 0 && exited(child)) return false;
        DisplayPtr d(XOpenDisplay(name.c_str()));
        if (d && ready(d.get())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A missing property, or one of another type, still gives Success but with count 0, so the return
// code alone does not prove that a window manager has set it.
bool window_manager_ready(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                      &format, &count, &after, &data);
    const bool ok = rc == Success && data && count == 1;
    if (data) XFree(data);
    return ok;
}

bool manages(Display* d, Window w) {
    const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), list, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success && data && format == 32) {
        // Xlib hands out format 32 items as longs, which take 8 bytes each on 64-bit Linux, so the
        // ids must be read as unsigned long and not as 32-bit values.
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) found = found || ids[i] == w;
    }
    if (data) XFree(data);
    return found;
}

// The window manager announces itself before it manages windows: ready once a probe window
// shows up in its client list.
bool window_manager_manages(Display* d) {
    if (!window_manager_ready(d)) return false;
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(d, probe);
    XSync(d, False);
    bool seen = false;
    // 50 tries 20 ms apart give the probe about a second. If it is not listed by then, wait_ready
    // comes back with a new connection and a new probe until its own limit.
    for (int i = 0; i < 50 && !seen; ++i) {
        seen = manages(d, probe);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Removed whether it was seen or not, so that tests do not find a stray window on the display.
    XDestroyWindow(d, probe);
    XSync(d, False);
    return seen;
}

// A compositing manager owns a selection named after its screen: for screen 0 this looks for the
// owner of _NET_WM_CM_S0.
bool compositor_ready(Display* d) {
    const std::string sel = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, sel.c_str(), False)) != None;
}

}  // namespace

XDisplay::XDisplay() : XDisplay(Options{}) {}

XDisplay::XDisplay(const Options& options) {
    start(options);
    if (!ok()) stop();
}

XDisplay::~XDisplay() { stop(); }

XDisplay& XDisplay::shared() {
    static XDisplay display;
    return display;
}

void XDisplay::start(const Options& options) {
    const char* old = std::getenv("DISPLAY");
    m_had_display = old != nullptr;
    // Copied, because the setenv further down may invalidate the pointer getenv returned.
    if (old) m_old_display = old;

    int log_fd = -1;
    // Without a test root log_fd stays -1, and spawn sends the output to /dev/null.
    if (!test_root().empty()) {
        const auto log = make_temp_dir("xdisplay") / "x.log";
        log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }

    // Xvfb picks a free display number itself and writes it to fd 3 once it accepts clients.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return;
    }
    const std::string screen =
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    m_xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                    "-noreset", "+extension", "Composite"},
                   log_fd, fds[1]);
    ::close(fds[1]);
    // The parent's write end is closed by now, so the read meets end of file if Xvfb dies, and the
    // loop need not run its full 15 s. Digits come byte by byte up to the newline: "99\n" gives
    // the number "99" and the name ":99".
    std::string number;
    const auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c = 0;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number.push_back(c);
        } else if (m_xvfb <= 0 || exited(m_xvfb)) {
            m_xvfb = -1;
            break;
        }
    }
    ::close(fds[0]);
    if (number.empty()) {
        m_error = "Xvfb did not start (is it installed?)";
        if (log_fd >= 0) ::close(log_fd);
        return;
    }
    m_name = ":" + number;
    ::setenv("DISPLAY", m_name.c_str(), 1);
    if (!wait_ready(m_name, m_xvfb, [](Display*) { return true; }, std::chrono::seconds(10))) {
        m_error = "cannot connect to Xvfb on " + m_name;
    }

    // The helpers find the server through the DISPLAY set above, which they inherit at the fork.
    if (ok() && options.window_manager) {
        m_wm = spawn({"openbox", "--sm-disable"}, log_fd);
        if (!wait_ready(m_name, m_wm, window_manager_manages, std::chrono::seconds(15))) {
            m_error = "openbox did not start on " + m_name;
        }
    }
    if (ok() && options.compositor) {
        m_compositor = spawn({"xcompmgr"}, log_fd);
        if (!wait_ready(m_name, m_compositor, compositor_ready, std::chrono::seconds(15))) {
            m_error = "xcompmgr did not start on " + m_name;
        }
    }
    if (log_fd >= 0) ::close(log_fd);
}

void XDisplay::stop() {
    // Clients stop before the server they are connected to.
    terminate(m_compositor);
    terminate(m_wm);
    terminate(m_xvfb);
    if (m_had_display) {
        ::setenv("DISPLAY", m_old_display.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

// The command's output is discarded. A command ended by a signal has no exit status and gives -1,
// the same as a failed fork.
int XDisplay::run(const std::string& command_line) const {
    const pid_t pid = spawn({"/bin/sh", "-c", command_line}, -1);
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool XDisplay::key_event(unsigned int keycode, bool press) const {
    DisplayPtr d(XOpenDisplay(m_name.c_str()));
    if (!d) return false;
    // CurrentTime is 0 and stands in the place of XTEST's delay, so the event goes out at once.
    // The XSync makes the server process it before the connection closes.
    const bool ok = XTestFakeKeyEvent(d.get(), keycode, press ? True : False, CurrentTime) != 0;
    XSync(d.get(), False);
    return ok;
}

}  // namespace calvora::test
