// Stand-in game process and window for the simulator.
#include "game_presence.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace calvora::tools {

namespace fs = std::filesystem;

namespace {

// Runs a renamed copy of /bin/sleep from a fresh temporary folder and shows an X11 window that
// names a process id as its owner. Starting or opening first ends what the same object had before,
// and both destructors clean up, so a second start replaces the first. A lost X connection travels
// from Xlib through mark_lost into the window's m_lost flag, which pump() and close() read before
// they touch the connection. The folder is made in the user's runtime directory when that exists,
// else in the system's temporary one.
fs::path private_temp_base() {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && fs::is_directory(rt)) return rt;
    return fs::temp_directory_path();
}

// Xlib's default ends the process on a lost X connection, before we could remove the block
// and end the stand-in process. Ours only marks the window lost; the program goes on.
int quiet_io_error(Display*) { return 0; }

void mark_lost(Display*, void* window) { *static_cast<bool*>(window) = true; }

}  // namespace

GameProcess::~GameProcess() { stop(); }

void GameProcess::start(const std::string& image_name) {
    stop();
    std::string tmpl = (private_temp_base() / "calvora-sim-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    m_dir = tmpl;
    const fs::path exe = m_dir / image_name;
    std::error_code ec;
    fs::copy_file("/bin/sleep", exe, ec);
    if (ec) {
        fs::remove_all(m_dir, ec);
        m_dir.clear();
        throw std::runtime_error("cannot copy /bin/sleep as the stand-in game process");
    }
    fs::permissions(exe, fs::perms::owner_all, ec);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fs::remove_all(m_dir, ec);
        m_dir.clear();
        throw std::runtime_error(std::string("cannot start the stand-in game process: ") + std::strerror(errno));
    }
    // The child leaves only through execv or _exit, so it never runs the parent's destructors or
    // exit handlers. Its own process group keeps a terminal's Ctrl+C from reaching it directly, so
    // the parent decides when it goes.
    if (pid == 0) {
        // Killed with us whatever ends us (SIGKILL included); if we died before this line, the
        // child has been re-parented already and must not stay either.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::setpgid(0, 0);
        const std::string path = exe.string();
        char* const argv[] = {const_cast<char*>(image_name.c_str()), const_cast<char*>("infinity"), nullptr};
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    m_pid = pid;
}

void GameProcess::stop() { end(SIGTERM); }

void GameProcess::kill() { end(SIGKILL); }

void GameProcess::end(int signal) {
    // The guard matters: kill() with pid -1 would signal every process we may signal. Waiting
    // reaps the child, so no zombie stays and its executable is no longer in use when the folder
    // goes.
    if (m_pid > 0) {
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

GameWindow::~GameWindow() { close(); }

void GameWindow::open(int owner_pid) {
    close();
    XSetIOErrorHandler(quiet_io_error);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open the X display (is DISPLAY set?)");
    m_lost = false;
    // Xlib keeps the address of m_lost, so the object must stay where it is while the display is
    // open.
    XSetIOErrorExitHandler(dpy, mark_lost, &m_lost);
    const int screen = DefaultScreen(dpy);
    const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 40, 40, 1024, 640, 0,
                                           BlackPixel(dpy, screen), 0x202830);
    const char* title = "Euro Truck Simulator 2";
    XStoreName(dpy, win, title);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
    // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so the
    // int is widened first.
    const long pid = owner_pid;
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XClassHint hint;
    hint.res_name = const_cast<char*>("eurotrucks2");
    hint.res_class = const_cast<char*>("eurotrucks2");
    XSetClassHint(dpy, win, &hint);
    // With this protocol set, a window manager's close button sends a message instead of cutting
    // the connection; pump() reads and drops it, so the window stays.
    Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, win, &wm_delete, 1);
    XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
    XMapRaised(dpy, win);
    XFlush(dpy);
    m_display = dpy;
    m_window = win;
}

bool GameWindow::pump() {
    auto* dpy = static_cast<Display*>(m_display);
    if (!dpy) return true;
    while (!m_lost && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
    }
    if (!m_lost) return true;
    close();
    return false;
}

void GameWindow::close() {
    auto* dpy = static_cast<Display*>(m_display);
    if (!dpy) return;
    if (!m_lost) XDestroyWindow(dpy, m_window);
    XCloseDisplay(dpy);
    m_display = nullptr;
    m_window = 0;
}

}  // namespace calvora::tools
