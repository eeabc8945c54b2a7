// Top-level windows of the desktop session (X11 with EWMH): list, foreground, bring to front.
// No display, no window manager or a window that vanishes mid-call all give "no windows":
// empty lists, 0, false. Never a crash, and never an exit from inside Xlib.
#pragma once

#include <atomic>

#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace calvora::platform {

// An X window id; 0 means none.
using WindowId = unsigned long;

struct WindowInfo {
    WindowId id = 0;
    std::string title;          // _NET_WM_NAME (UTF-8), else WM_NAME
    std::string class_name;     // WM_CLASS class part (e.g. "Calvora_tracker", Wine: "eurotrucks2.exe")
    std::string instance_name;  // WM_CLASS instance part
    // Shown or minimised (not withdrawn), as a window that has been shown and not hidden.
    bool visible = false;
    int pid = 0;                // _NET_WM_PID, 0 when the window does not say
};

// Managed top-level windows (_NET_CLIENT_LIST), oldest first. Without a window manager: the
// mapped children of the root window that carry a WM_STATE or a title. With `of_pid`, only the
// windows whose _NET_WM_PID it accepts: the others cost one request each instead of six. The
// requests go out together: one round trip to the display server for all the windows (two with
// `of_pid`: the pids, then the rest), however many windows there are.
std::vector<WindowInfo> list_top_level_windows(const std::function<bool(int pid)>& of_pid = {});

// _NET_ACTIVE_WINDOW, else the window holding the input focus; 0 when there is none.
WindowId foreground_window();

// Facts of one window; nullopt when it does not exist (any more).
std::optional<WindowInfo> window_info(WindowId window);

// A compositing manager runs on the default screen (it owns _NET_WM_CM_S<screen>): only then are
// translucent window pixels blended with what lies beneath. False without a display.
bool compositing_manager_running();

// Shows a minimised window again (the window manager's restore).
bool restore_window(WindowId window);
// Moves the window to the top of the stack.
bool raise_window(WindowId window);
// Restores, raises and asks the window manager to make the window active.
bool activate_window(WindowId window);

// Who has the keyboard focus, as the rule for showing our windows sees it: nobody or the
// desktop's own window; a window of this process or of one of `our_programs` (image names,
// e.g. "calvora_tracker"); or another program's window (the game above all; also a window that
// does not say whose it is).
enum class FocusHolder { desktop, ours, other_program };
FocusHolder focus_holder(const std::vector<std::string>& our_programs);

// The rule for every window we show: while another program has the focus the driver is using
// it (driving, most likely), so our window comes up without taking the keyboard from it.
inline bool keep_focus_where_it_is(const std::vector<std::string>& our_programs) {
    return focus_holder(our_programs) == FocusHolder::other_program;
}

// Shows and raises a window without asking for the focus: its _NET_WM_USER_TIME (and that of the
// window its _NET_WM_USER_TIME_WINDOW names) becomes 0, which tells window managers not to focus
// it, and no activation is requested. With `urgent` the urgency hint is set as well, so the task
// bar points the driver to it. Call it right after the toolkit has mapped the window, having
// asked the toolkit to map it without activating it: a toolkit writes a fresh user time of its
// own at the map otherwise, which lets window managers focus the window.
bool show_without_focus(WindowId window, bool urgent);
// The window manager has taken the window in (it carries a WM_STATE); false without one.
bool managed_by_window_manager(WindowId window);

// Lower-case names the process owning a window goes by: the last component of its executable
// (/proc/<pid>/exe) and its image name (argv[0], where Wine puts the Windows path). Empty when
// the process is gone or unreadable.
std::vector<std::string> process_image_names(int pid);

// The window in front, together with a count that moves whenever the desktop's root
// properties change (the active window, the list of windows) or a top-level window comes or
// goes: a window id that comes back under the same count is the same window, not a new one that
// reuses a closed one's id.
struct ForegroundWindow {
    WindowId id = 0;
    std::uint64_t desktop_changes = 0;
};
ForegroundWindow foreground_window_with_changes();

namespace detail {
// Runs `fn` with this process's one X connection (a `Display*`) under its lock; false without
// a display. The connection follows DISPLAY and is reopened after the server went away.
// Shared by the window and key-state code. `sync` waits for the server to have handled all
// of `fn`'s requests (collecting their errors); a call whose last request has a reply is in
// step already and passes false, sparing a round trip.
bool with_x_connection(const std::function<void(void* display)>& fn, bool sync = true);
// Change notices the connection selects so that answers can be kept between calls: raw key
// events (XInput 2, the key-state code) and the desktop's changes: property changes of the root
// window (the active window) and top-level windows created or destroyed (without a window
// manager nothing else tells a new window that reuses a closed one's id from it), each counted
// as it is taken from the queue (never reset). Code that keeps an answer
// keeps the count it was read at and reads afresh when the count moved; a waiter for key
// changes compares the count with the one it last saw, so a notice another thread took in is
// not slept through. Changed only inside with_x_connection; the key count may be read outside it
// (a waiter looks at it after its sleep without taking the connection).
extern std::atomic<std::uint64_t> g_key_notices;
extern std::uint64_t g_desktop_changes;
// Takes in the events that have arrived (reading the socket first when `read_socket`, never
// waiting) and drops them, counting them above. Inside with_x_connection only.
void take_in_events(void* display, bool read_socket);
// Counts a raw key press (XInput 2) among the events taken in; the key-state code's. Inside
// with_x_connection only.
void note_raw_key_event(void* display, void* event);
// Counts the connections opened, so state kept per connection notices a new one.
extern unsigned long g_connection_serial;
// Counts the calls of with_x_connection: a waiter that finds it unchanged since its own last
// look knows that nobody read from the connection meanwhile (nothing queued behind its back).
extern std::atomic<std::uint64_t> g_connection_uses;
}  // namespace detail

}  // namespace calvora::platform
