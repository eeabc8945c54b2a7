// Desktop windows over Xlib and the EWMH hints every current window manager publishes.
#include "calvora/platform/desktop_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "calvora/platform/processes.h"

namespace calvora::platform {

namespace {

// One connection per process, guarded by one lock. A protocol error (a window closed while we
// read it) is ignored instead of ending the process. A server that went away is noticed
// before the connection is used again (its socket reads end-of-file) and the connection is
// retired without another Xlib call; should the server vanish in the middle of a call, the
// I/O error marks the connection broken instead of calling exit(), and it is retired the same
// way. Retired connections keep their (small) memory, so nothing inside Xlib is touched again.
struct Connection {
    std::mutex mutex;
    Display* display = nullptr;
    std::string name;
    std::vector<Display*> retired;
};

Connection& connection() {
    static Connection* c = new Connection;  // never destroyed: other statics may still call us
    return *c;
}

bool g_io_failed = false;  // written by the exit handler, which runs under the connection lock

int ignore_protocol_error(Display*, XErrorEvent*) { return 0; }
int quiet_io_error(Display*) { return 0; }
void io_error_exit(Display*, void*) { g_io_failed = true; }

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(ignore_protocol_error);
        XSetIOErrorHandler(quiet_io_error);
    });
}

bool server_gone(Display* d) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char c = 0;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void retire(Connection& c) {
    ::close(ConnectionNumber(c.display));
    c.retired.push_back(c.display);
    c.display = nullptr;
}

// A property's raw items; empty when absent or of another type.
struct Property {
    std::vector<unsigned char> bytes;  // format 8
    std::vector<unsigned long> items;  // format 32
    Atom type = None;
};

// Requests about windows are sent together and their replies taken after (over XCB, on
// Xlib's own connection): the server answers the lot in one round trip, where each Xlib call
// waits for its answer before the next is sent, and every wait wakes the asking thread again.
xcb_connection_t* xcb(Display* d) { return XGetXCBConnection(d); }

xcb_get_property_cookie_t ask_property(Display* d, Window w, Atom name, Atom type, long max_items = 4096) {
    return xcb_get_property(xcb(d), 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(name),
                            static_cast<xcb_atom_t>(type), 0, static_cast<std::uint32_t>(max_items));
}

// A property asked for; an error (the window has gone) is an empty property.
Property take_property(Display* d, xcb_get_property_cookie_t asked, Atom wanted_type) {
    Property p;
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* r = xcb_get_property_reply(xcb(d), asked, &error);
    std::free(error);
    if (!r) return p;
    if (r->type != XCB_ATOM_NONE && (wanted_type == AnyPropertyType || r->type == wanted_type)) {
        p.type = r->type;
        const auto* value = static_cast<const unsigned char*>(xcb_get_property_value(r));
        const int length = xcb_get_property_value_length(r);  // in bytes
        if (r->format == 8) {
            p.bytes.assign(value, value + length);
        } else if (r->format == 32) {
            for (int i = 0; i + 4 <= length; i += 4) {
                std::uint32_t item = 0;
                std::memcpy(&item, value + i, sizeof item);
                p.items.push_back(item);
            }
        }
    }
    std::free(r);
    return p;
}

// One property, waited for at once.
Property get_property(Display* d, Window w, Atom name, Atom wanted_type, long max_items = 4096) {
    return take_property(d, ask_property(d, w, name, wanted_type, max_items), wanted_type);
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string title_of(Display* d, Window w, const Property& net_name, const Property& name) {
    if (!net_name.bytes.empty()) return std::string(net_name.bytes.begin(), net_name.bytes.end());
    if (name.bytes.empty()) return {};
    if (name.type == XA_STRING) return latin1_to_utf8(name.bytes);
    if (name.type == atom(d, "UTF8_STRING")) return std::string(name.bytes.begin(), name.bytes.end());
    // COMPOUND_TEXT and the like: let Xlib convert (one more round trip, for a rare window).
    XTextProperty text{};
    std::string out;
    if (XGetWMName(d, w, &text) && text.value) {
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list) {
            if (n > 0 && list[0]) out = list[0];
            XFreeStringList(list);
        }
        XFree(text.value);
    }
    return out;
}

// WM_CLASS as XGetClassHint reads it: the instance, a NUL, the class.
void set_class(WindowInfo& info, const Property& wm_class) {
    const std::string both(wm_class.bytes.begin(), wm_class.bytes.end());
    const std::size_t end = both.find('\0');
    info.instance_name = both.substr(0, end);
    if (end == std::string::npos) return;
    const std::string rest = both.substr(end + 1);
    info.class_name = rest.substr(0, rest.find('\0'));
}

struct WindowAsked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t net_name, name, wm_class, state;
};

WindowAsked ask_window(Display* d, Window w) {
    WindowAsked a{};
    a.attributes = xcb_get_window_attributes(xcb(d), static_cast<xcb_window_t>(w));
    a.net_name = ask_property(d, w, atom(d, "_NET_WM_NAME"), atom(d, "UTF8_STRING"));
    a.name = ask_property(d, w, XA_WM_NAME, AnyPropertyType);
    a.wm_class = ask_property(d, w, XA_WM_CLASS, XA_STRING);
    const Atom wm_state = atom(d, "WM_STATE");
    a.state = ask_property(d, w, wm_state, wm_state, 2);
    return a;
}

struct WindowFacts {
    WindowInfo info;
    bool override_redirect = false;
};

// Takes every reply that was asked for, also for a window that has gone (then nothing).
std::optional<WindowFacts> take_window(Display* d, Window w, int pid, const WindowAsked& a) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(xcb(d), a.attributes, &error);
    std::free(error);
    const Property net_name = take_property(d, a.net_name, atom(d, "UTF8_STRING"));
    const Property name = take_property(d, a.name, AnyPropertyType);
    const Property wm_class = take_property(d, a.wm_class, XA_STRING);
    const Property state = take_property(d, a.state, atom(d, "WM_STATE"));
    if (!attrs) return std::nullopt;
    WindowFacts f;
    f.override_redirect = attrs->override_redirect != 0;
    // A managed window that is minimised or on another desktop is unmapped but keeps a
    // WM_STATE other than withdrawn (0).
    f.info.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE || (!state.items.empty() && state.items[0] != 0);
    std::free(attrs);
    f.info.id = w;
    f.info.pid = pid;
    f.info.title = title_of(d, w, net_name, name);
    set_class(f.info, wm_class);
    return f;
}

// The facts of `windows`, in their order: nothing for a window that has gone, for window 0, or
// for one whose _NET_WM_PID (0 when it says none) `of_pid` refuses. One round trip without
// `of_pid`; with it two: every pid, then the rest for the windows it accepts.
std::vector<std::optional<WindowFacts>> read_windows(Display* d, const std::vector<Window>& windows,
                                                     const std::function<bool(int)>& of_pid = {}) {
    const std::size_t n = windows.size();
    const Atom pid_atom = atom(d, "_NET_WM_PID");
    std::vector<xcb_get_property_cookie_t> pid_asked(n);
    std::vector<std::optional<WindowAsked>> asked(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (windows[i] == 0) continue;
        pid_asked[i] = ask_property(d, windows[i], pid_atom, XA_CARDINAL, 1);
        if (!of_pid) asked[i] = ask_window(d, windows[i]);
    }
    std::vector<int> pids(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (windows[i] == 0) continue;
        const Property pid = take_property(d, pid_asked[i], XA_CARDINAL);
        pids[i] = pid.items.empty() ? 0 : static_cast<int>(pid.items[0]);
        if (of_pid && of_pid(pids[i])) asked[i] = ask_window(d, windows[i]);
    }
    std::vector<std::optional<WindowFacts>> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (asked[i]) out[i] = take_window(d, windows[i], pids[i], *asked[i]);
    }
    return out;
}

std::optional<WindowInfo> read_window(Display* d, Window w) {
    auto facts = read_windows(d, {w});
    if (!facts[0]) return std::nullopt;
    return std::move(facts[0]->info);
}

bool has_window_manager(Display* d) {
    return !get_property(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 1)
                .items.empty();
}

// The child of the root that holds `w` (a top-level window without a window manager).
Window top_level_of(Display* d, Window w) {
    const Window root = DefaultRootWindow(d);
    while (w != 0 && w != root) {
        Window r = 0, parent = 0;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return 0;
}

void send_root_message(Display* d, Window w, const char* type, long l0, long l1, long l2) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom(d, type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// `sync` false for calls that only ask: every request has a reply, so the closing XSync would
// be a round trip for nothing (the HUD's focus check asks six times a second).
template <typename T, typename Fn>
T with_display(T fallback, Fn fn, bool sync = true) {
    T result = fallback;
    detail::with_x_connection([&](void* d) { result = fn(static_cast<Display*>(d)); }, sync);
    return result;
}

}  // namespace

namespace detail {

std::atomic<std::uint64_t> g_key_notices{0};
std::uint64_t g_desktop_changes = 0;
unsigned long g_connection_serial = 0;
std::atomic<std::uint64_t> g_connection_uses{0};

void take_in_events(void* display, bool read_socket) {
    auto* d = static_cast<Display*>(display);
    if (read_socket) XEventsQueued(d, QueuedAfterReading);  // what has arrived, without waiting
    // Keyboard mapping changes reach every client as events; we never wait for events, so
    // drop what has queued up, noting the change notices that cached answers depend on.
    XEvent ev;
    while (XEventsQueued(d, QueuedAlready) > 0) {
        XNextEvent(d, &ev);
        if (ev.type == GenericEvent) {
            ++g_key_notices;
            note_raw_key_event(d, &ev);
        }
        if (ev.type == PropertyNotify || ev.type == CreateNotify || ev.type == DestroyNotify) ++g_desktop_changes;
    }
}

bool with_x_connection(const std::function<void(void* display)>& fn, bool sync) {
    Connection& c = connection();
    std::lock_guard lock(c.mutex);
    ++g_connection_uses;
    const char* env = std::getenv("DISPLAY");
    const std::string name = env ? env : "";
    if (c.display && server_gone(c.display)) retire(c);
    if (c.display && c.name != name) {
        XCloseDisplay(c.display);
        c.display = nullptr;
    }
    if (!c.display) {
        if (name.empty()) return false;
        install_handlers_once();
        c.display = XOpenDisplay(name.c_str());
        if (!c.display) return false;
        ++g_connection_serial;
        c.name = name;
        XSetIOErrorExitHandler(c.display, io_error_exit, nullptr);
    }
    g_io_failed = false;
    fn(c.display);
    if (sync && !g_io_failed) XSync(c.display, False);  // collect (and ignore) errors of this call here
    if (g_io_failed) {
        retire(c);
        g_io_failed = false;
        return false;
    }
    take_in_events(c.display, false);
    return true;
}

}  // namespace detail

std::vector<WindowInfo> list_top_level_windows(const std::function<bool(int pid)>& of_pid) {
    return with_display(std::vector<WindowInfo>{}, [&of_pid](Display* d) {
        std::vector<WindowInfo> out;
        const Window root = DefaultRootWindow(d);
        const Property clients = get_property(d, root, atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
        std::vector<Window> ids(clients.items.begin(), clients.items.end());
        if (ids.empty() && !has_window_manager(d)) {
            Window r = 0, parent = 0;
            Window* children = nullptr;
            unsigned int n = 0;
            if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
                ids.assign(children, children + n);
                XFree(children);
            }
            std::vector<WindowInfo> mapped;
            for (auto& facts : read_windows(d, ids, of_pid)) {
                if (facts && !facts->override_redirect && (facts->info.visible || !facts->info.title.empty())) {
                    mapped.push_back(std::move(facts->info));
                }
            }
            return mapped;
        }
        for (auto& facts : read_windows(d, ids, of_pid)) {
            if (facts) out.push_back(std::move(facts->info));
        }
        return out;
    }, false);
}

// The root window's active-window answer, kept until the desktop changes (the root's property
// changes and its children's creation and destruction, selected once per connection): the HUD's
// focus check asks six times a second and the answer seldom changes, so most checks need no
// round trip.
struct ActiveWindowCache {
    unsigned long connection = 0;
    bool valid = false;
    std::uint64_t changes_read = 0;  // the desktop's change count the answer was read at
    Property active;
    bool window_manager = false;
};

WindowId foreground_window() { return foreground_window_with_changes().id; }

ForegroundWindow foreground_window_with_changes() {
    ForegroundWindow out;
    out.id = with_display(WindowId{0}, [&out](Display* d) -> WindowId {
        static ActiveWindowCache cache;  // used under the connection's lock only
        const Window root = DefaultRootWindow(d);
        if (cache.connection != detail::g_connection_serial) {
            cache = ActiveWindowCache{};
            cache.connection = detail::g_connection_serial;
            XSelectInput(d, root, PropertyChangeMask | SubstructureNotifyMask);
        }
        detail::take_in_events(d, true);
        // The count the answer is taken with; a change noticed while it is read makes the next
        // call read again.
        out.desktop_changes = detail::g_desktop_changes;
        if (!cache.valid || cache.changes_read != out.desktop_changes) {
            cache.changes_read = out.desktop_changes;
            cache.active = get_property(d, root, atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW, 1);
            cache.window_manager = cache.active.items.empty() && has_window_manager(d);
            cache.valid = true;
        }
        if (!cache.active.items.empty()) return cache.active.items[0];
        if (cache.window_manager) return 0;  // the window manager says: nothing is active
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot) return 0;
        return top_level_of(d, focus);
    }, false);
    return out;
}

std::optional<WindowInfo> window_info(WindowId window) {
    return with_display(std::optional<WindowInfo>{},
                        [window](Display* d) { return read_window(d, window); }, false);
}

bool compositing_manager_running() {
    return with_display(false, [](Display* d) {
        const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
        return XGetSelectionOwner(d, atom(d, selection.c_str())) != None;
    }, false);
}

bool restore_window(WindowId window) {
    return with_display(false, [window](Display* d) {
        XWindowAttributes attrs{};
        if (window == 0 || !XGetWindowAttributes(d, window, &attrs)) return false;
        // ICCCM: mapping an iconic window asks the window manager to show it again.
        XMapWindow(d, window);
        return true;
    });
}

bool raise_window(WindowId window) {
    return with_display(false, [window](Display* d) {
        XWindowAttributes attrs{};
        if (window == 0 || !XGetWindowAttributes(d, window, &attrs)) return false;
        XRaiseWindow(d, window);
        return true;
    });
}

bool activate_window(WindowId window) {
    return with_display(false, [window](Display* d) {
        XWindowAttributes attrs{};
        if (window == 0 || !XGetWindowAttributes(d, window, &attrs)) return false;
        XMapWindow(d, window);
        XRaiseWindow(d, window);
        if (has_window_manager(d)) {
            // Source 2 ("pager"): a request on the user's behalf, not focus stealing.
            send_root_message(d, window, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
        } else {
            XSetInputFocus(d, window, RevertToParent, CurrentTime);
        }
        return true;
    });
}

FocusHolder focus_holder(const std::vector<std::string>& our_programs) {
    const WindowId active = foreground_window();
    if (active == 0) return FocusHolder::desktop;
    struct Facts {
        bool readable = false;
        bool desktop = false;
        int pid = 0;
    };
    const Facts facts = with_display(Facts{}, [active](Display* d) {
        const Atom cardinal = XA_CARDINAL;
        const auto type = ask_property(d, active, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 16);
        const auto pid = ask_property(d, active, atom(d, "_NET_WM_PID"), cardinal, 1);
        const auto attributes = xcb_get_window_attributes(xcb(d), static_cast<xcb_window_t>(active));
        Facts f;
        const Atom desktop = atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
        for (unsigned long t : take_property(d, type, XA_ATOM).items) f.desktop = f.desktop || t == desktop;
        const Property p = take_property(d, pid, cardinal);
        if (!p.items.empty()) f.pid = static_cast<int>(p.items[0]);
        xcb_generic_error_t* error = nullptr;
        xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(xcb(d), attributes, &error);
        std::free(error);
        f.readable = attrs != nullptr;
        std::free(attrs);
        return f;
    }, false);
    // openbox leaves _NET_ACTIVE_WINDOW on a focused window after it is destroyed: a window that
    // no longer exists holds nothing, so the desktop has the focus.
    if (!facts.readable) return FocusHolder::desktop;
    if (facts.desktop) return FocusHolder::desktop;
    if (facts.pid <= 0) return FocusHolder::other_program;
    if (facts.pid == ::getpid()) return FocusHolder::ours;
    for (const std::string& image : process_image_names(facts.pid)) {
        for (const std::string& program : our_programs) {
            if (is_program_image(image, program)) return FocusHolder::ours;
        }
    }
    return FocusHolder::other_program;
}

bool show_without_focus(WindowId window, bool urgent) {
    return with_display(false, [window, urgent](Display* d) {
        XWindowAttributes attrs{};
        if (window == 0 || !XGetWindowAttributes(d, window, &attrs)) return false;
        const Atom user_time = atom(d, "_NET_WM_USER_TIME");
        const long never = 0;
        const auto* value = reinterpret_cast<const unsigned char*>(&never);
        XChangeProperty(d, window, user_time, XA_CARDINAL, 32, PropModeReplace, value, 1);
        const Property time_window = get_property(d, window, atom(d, "_NET_WM_USER_TIME_WINDOW"), XA_WINDOW, 1);
        if (!time_window.items.empty() && time_window.items[0] != 0)
            XChangeProperty(d, time_window.items[0], user_time, XA_CARDINAL, 32, PropModeReplace, value, 1);
        if (urgent) {
            XWMHints hints{};
            if (XWMHints* had = XGetWMHints(d, window)) {
                hints = *had;
                XFree(had);
            }
            hints.flags |= XUrgencyHint;
            XSetWMHints(d, window, &hints);
        }
        XMapWindow(d, window);
        XRaiseWindow(d, window);
        return true;
    });
}

bool managed_by_window_manager(WindowId window) {
    return with_display(false, [window](Display* d) {
        const Atom wm_state = atom(d, "WM_STATE");
        return window != 0 && !get_property(d, window, wm_state, wm_state, 2).items.empty();
    }, false);
}

std::vector<std::string> process_image_names(int pid) {
    std::vector<std::string> names;
    if (pid <= 0) return names;
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string exe(target, static_cast<std::size_t>(n));
        const std::size_t slash = exe.find_last_of('/');
        if (slash != std::string::npos) exe.erase(0, slash + 1);
        for (char& c : exe) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        names.push_back(exe);
    }
    std::ifstream cmdline_in(proc + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_in)), std::istreambuf_iterator<char>());
    std::ifstream comm_in(proc + "/comm");
    std::string comm;
    std::getline(comm_in, comm);
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (!argv0.empty() || !comm.empty()) {
        const std::string image = image_name_from(argv0, comm);
        if (!image.empty() && (names.empty() || names.front() != image)) names.push_back(image);
    }
    return names;
}

}  // namespace calvora::platform
