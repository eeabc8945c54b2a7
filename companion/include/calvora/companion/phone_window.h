// The phone controller: the single phone object of the companion. It holds the window's
// geometry state, the driver's identity and the telemetry frame, runs the relay (direct reader,
// file poller, hotkey and flag listener, passes of one thread) and pushes into the page. The window
// itself sits behind PhoneView, which the Qt layer implements on its UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "calvora/companion/debug_log.h"
#include "calvora/companion/phone_geometry.h"
#include "calvora/companion/relay_schedule.h"
#include "calvora/platform/clock.h"
#include "calvora/platform/key_states.h"
#include "calvora/platform/telemetry_reader.h"
#include "calvora/platform/thread_launcher.h"
#include "calvora/shared/json_writers.h"
#include "calvora/shared/shared_files.h"

namespace calvora::companion {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* PULL_OUT_SCRIPT =
    "window.pullOut ? window.pullOut() : (window.__phoneToggle && window.__phoneToggle());";
inline constexpr const char* SIGN_IN_CLIENT_VERSION = "6.4.0";
inline constexpr int INSERT_VK = 45;
// The reader pushes when the speed the page shows (whole km/h) or the gear changes; the frame's
// other numbers (fuel, distances, damage: slow, and shown rounded) ride along at least this often,
// well inside the 5 s gap the page's own averages still count. Each push costs about nine thread
// wake-ups in two processes whether the page draws anything or not.
inline constexpr double PAGE_PUSH_AT_LEAST_EVERY = 1.0;
// In the pocket the page shows only the peek (the rounded speed): the relay keeps the hidden pace,
// and a frame goes to the page when that speed or the link changes, or at least this often; the
// others wait for the way out of the pocket. Each push costs the two processes about 4 ms of CPU
// whether the peek changes or not. The page's averages hold the pushed speed until the next push
// and, in the pocket, take gaps up to 12 s as driven: keep this well under that.
inline constexpr double POCKET_PUSH_AT_LEAST_EVERY = 10 * PAGE_PUSH_AT_LEAST_EVERY;
inline constexpr double TELEMETRY_STALE_AFTER = 2.5, DIRECT_ACTIVE_FOR = 0.35;
inline constexpr double PUSH_GIVE_UP_AFTER = 5.0;

// Window operations; each one is carried out on the window's UI thread and returns when done.
class PhoneView {
public:
    virtual ~PhoneView() = default;
    virtual void show_window() = 0;  // show, topmost again; activated unless another program has the focus
    virtual void hide_window() = 0;
    virtual std::optional<Point> window_position() = 0;  // screen top-left
    // Client size, rounded clip with `corner`, position, repaint.
    virtual void set_geometry(Point at, Size size, int corner) = 0;
    virtual void move_window_to(Point at) = 0;
    // Runs a script in the page and waits for it to finish; false when it could not run.
    virtual bool run_script(const std::string& script) = 0;
    // Hands a script to the page and returns at once; `done` is called once the page ran it or
    // it could not run, on any thread. This one runs run_script on a thread of its own; a window
    // that can hand scripts over without waiting does it without one.
    virtual void post_script(const std::string& script, std::function<void()> done, platform::ThreadLauncher& launcher);
    virtual void close_window() = 0;
};

struct PhoneDeps {
    shared::Folders folders;
    platform::Clock* clock = nullptr;
    platform::ThreadLauncher* launcher = nullptr;
    DebugLog* log = nullptr;
    // The screen in the toolkit's pixels, and how many physical pixels make one (the display
    // scale). The controller works in the toolkit's pixels, the page's too; the position file
    // keeps physical ones.
    int screen_w = 1920, screen_h = 1080;
    double display_scale = 1.0;
    platform::TelemetryReader* reader = nullptr;                 // the game's telemetry, direct
    std::function<std::string(const std::string&)> unprotect;    // a protected secret, opened
    platform::KeyStates* keys = nullptr;                         // Insert, by level and presses
    std::function<void(int code)> exit_process;                  // ends the process at once
};

struct Identity {
    std::string api_base, site_base, token;
    bool logged_in = false;
    std::string username, driver_code;
    nlohmann::json points;  // whole number or null

    ordered_json to_page_json() const;  // apiBase, siteBase, token, loggedIn, driver{...}
};

class PhoneWindow {
public:
    explicit PhoneWindow(PhoneDeps deps);  // screen size, sizes, saved position
    ~PhoneWindow();
    PhoneWindow(const PhoneWindow&) = delete;
    PhoneWindow& operator=(const PhoneWindow&) = delete;

    // The window exists from here on; pushes and window operations reach it.
    void attach_view(PhoneView* view);

    // Geometry (window operations do nothing before attach_view).
    Point open_rect() const;
    Size cinema_size() const;
    void set_mode(const std::string& mode);
    void toggle();
    void set_orientation(const std::string& orientation);
    void move_window(int dx, int dy);
    void save_window_position();

    // Identity and relay.
    void refresh_identity();  // may sign in: up to 3 s
    void push_identity();
    // Refreshes and pushes on a thread of its own and returns at once; a request made while one
    // runs is carried out once more after it, so the newest files are always read.
    void refresh_identity_in_background();
    void push_telemetry(const ordered_json& frame);
    // The reader and the file poller, and the listener: passes of one relay thread, started by
    // whichever of the two comes first.
    void start_telemetry_poller();
    void start_hotkey_listener();
    void stop();  // the relay ends at its next check (tests)

    // One pass of each, for the relay thread and for tests.
    void direct_reader_pass();
    // `shown_again`: the page shows again after the file was read slowly; a merge is pushed even
    // while the reader owns the speed.
    void file_poller_pass(bool shown_again = false);
    void listener_pass();

    // Copies taken under the lock.
    ordered_json last_telemetry() const;
    Identity identity() const;
    Size open_size() const;
    bool is_open() const;
    std::optional<Point> saved_position() const;
    bool direct_reader_active() const;
    int http_port() const { return m_http_port.load(); }
    void set_http_port(int port) { m_http_port = port; }
    const PhoneDeps& deps() const { return m_deps; }

private:
    void log(const std::string& msg) const;
    bool insert_pressed();  // relay thread only
    bool flag_pass();       // the close flag; false once seen
    void toggle_flag_pass();
    void flags_only_pass();
    void start_relay();
    void relay_loop();
    // Waits until `until`; a key change meanwhile brings a listener pass (relay thread only).
    void relay_wait(double until, RelaySchedule& schedule, bool& key_waits);
    // The page shows whole: not hidden, not only its peek.
    bool page_seen() const;
    bool peek_only_locked() const;          // under m_mutex
    void zero_and_push_locked_copy();
    void catch_up_push();  // the frame a hidden page missed, once it is shown
    void push_done(std::uint64_t number);

    PhoneDeps m_deps;
    mutable std::mutex m_mutex;
    PhoneView* m_view = nullptr;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_relay_reads{false}, m_relay_listens{false};
    std::once_flag m_relay_started;
    std::atomic<int> m_http_port{0};

    // Geometry.
    bool m_is_open = true;
    bool m_in_pocket = false, m_landscape = false;  // as the page last set them
    int m_screen_w, m_screen_h;
    Size m_open;
    Size m_portrait;
    std::optional<Point> m_pre_landscape_rect;
    std::optional<Point> m_saved;

    // Identity, frame, relay state.
    Identity m_identity;
    ordered_json m_frame = ordered_json::object();
    double m_last_direct_sdk_time = 0.0;
    double m_telemetry_mtime = 0.0, m_identity_mtime = 0.0;
    bool m_push_in_flight = false;
    // The push in flight, and when it was handed over: one the page never answers is given up
    // after PUSH_GIVE_UP_AFTER (its late answer is then ignored).
    std::uint64_t m_push_number = 0;
    double m_push_started = 0.0;
    std::optional<ordered_json> m_pending_push;
    // A hidden page draws nothing: its telemetry pushes are left out, and the newest frame goes
    // to it once when the window is shown again.
    bool m_catch_up = false;
    // The rounded speed and the link of the last frame pushed, and when (what the pocket's peek
    // shows, and what the page's averages need to know).
    std::optional<double> m_page_speed;
    std::optional<bool> m_page_link;
    double m_page_push_time = 0.0;

    // Direct reader's own state (relay thread only).
    bool m_reader_started = false;
    double m_last_pushed_speed = -999.0;
    std::string m_last_pushed_gear;
    double m_last_push_time = 0.0;
    // Background identity refresh: one at a time, and whether another was asked meanwhile.
    bool m_refreshing = false, m_refresh_again = false;
    // Listener's own state (relay thread only).
    double m_last_toggle = 0.0;
    bool m_insert_prev = false;                   // Insert was down at the previous pass
    std::optional<std::uint64_t> m_insert_count;  // its running press count then, when counted
};

using shared::round1;
// The speed as the page shows it: whole km/h, rounded as JavaScript's Math.round does.
double page_speed(double kmh);
// Reads a JSON object file (optional UTF-8 BOM); nullopt when missing, unreadable or not an object.
std::optional<ordered_json> read_json_object(const std::filesystem::path& file);

}  // namespace calvora::companion
