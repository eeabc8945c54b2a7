#include "calvora/companion/phone_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "calvora/companion/speech_services.h"
#include "calvora/companion/text_utils.h"
#include "calvora/shared/atomic_file.h"

namespace calvora::companion {

namespace fs = std::filesystem;

double round1(double v) {
    if (!std::isfinite(v)) return v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);  // correctly rounded, ties to even on the exact value
    return std::strtod(buf, nullptr);
}

std::optional<ordered_json> read_json_object(const fs::path& file) {
    auto text = shared::read_file_limited(file, 4u * 1024 * 1024);
    if (!text) return std::nullopt;
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
    ordered_json j = ordered_json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

namespace {

std::optional<double> mtime_of(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

std::string text_member(const ordered_json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return {};
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// Python's bool() of a JSON value.
bool truth(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

bool nonzero_speed(const ordered_json& frame) {
    if (!frame.contains("speed")) return false;
    const auto& s = frame["speed"];
    return !s.is_number() || s.get<double>() != 0.0;
}

bool sdk_true(const ordered_json& frame) {
    return frame.contains("sdk_connected") && frame["sdk_connected"] == true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

ordered_json Identity::to_page_json() const {
    ordered_json j;
    j["apiBase"] = api_base;
    j["siteBase"] = site_base;
    j["token"] = token;
    j["loggedIn"] = logged_in;
    ordered_json d;
    d["username"] = username;
    d["name"] = username;
    d["code"] = driver_code;
    d["points"] = points;
    j["driver"] = d;
    return j;
}

PhoneWindow::PhoneWindow(PhoneDeps deps) : m_deps(std::move(deps)) {
    m_screen_w = m_deps.screen_w;
    m_screen_h = m_deps.screen_h;
    m_open = initial_open_size(m_screen_w, m_screen_h);
    m_portrait = m_open;
    for (const fs::path& dir : {m_deps.folders.temp, m_deps.folders.program}) {
        const auto j = read_json_object(dir / shared::PHONE_POSITION_FILE_NAME);
        if (!j || !j->contains("x") || !j->contains("y") || (*j)["x"].is_null() || (*j)["y"].is_null()) continue;
        if (!(*j)["x"].is_number() || !(*j)["y"].is_number()) continue;
        const double x = (*j)["x"].get<double>(), y = (*j)["y"].get<double>();
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e9 || std::fabs(y) > 1e9) continue;
        m_saved = Point{static_cast<int>(x), static_cast<int>(y)};
        break;
    }
}

PhoneWindow::~PhoneWindow() { stop(); }

void PhoneWindow::log(const std::string& msg) const {
    if (m_deps.log) m_deps.log->log_debug(msg);
}

void PhoneWindow::attach_view(PhoneView* view) {
    std::lock_guard lock(m_mutex);
    m_view = view;
}

// ---- geometry ------------------------------------------------------------------------------

Point PhoneWindow::open_rect() const {
    std::lock_guard lock(m_mutex);
    const Point* saved = m_saved ? &*m_saved : nullptr;
    return open_position(m_screen_w, m_screen_h, m_open, saved);
}

Size PhoneWindow::cinema_size() const { return companion::cinema_size(m_screen_w, m_screen_h); }

void PhoneWindow::set_mode(const std::string& mode) {
    PhoneView* view;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        if (mode == "hide" || mode == "closing") m_is_open = false;
        else if (mode == "open" || mode == "pocket") m_is_open = true;
        else return;
    }
    if (!view) return;
    try {
        if (mode == "hide" || mode == "closing") view->hide_window();
        else view->show_window();
    } catch (...) {
    }
}

void PhoneWindow::toggle() {
    PhoneView* view;
    bool was_open;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        was_open = m_is_open;
        m_is_open = !was_open;
    }
    if (!view) return;
    try {
        if (was_open) {
            view->hide_window();
        } else {
            view->show_window();
            view->run_script(PULL_OUT_SCRIPT);
        }
    } catch (...) {
    }
}

void PhoneWindow::set_orientation(const std::string& orientation) {
    PhoneView* view;
    const bool landscape = lower(orientation) == "landscape";
    Size size;
    Point at;
    int corner;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        if (!view) return;
        if (landscape) {
            size = companion::cinema_size(m_screen_w, m_screen_h);
            at = cinema_position(m_screen_w, m_screen_h, size);
            corner = LANDSCAPE_CORNER;
        } else {
            size = m_portrait;
            at = m_pre_landscape_rect ? *m_pre_landscape_rect
                                      : open_position(m_screen_w, m_screen_h, m_open, m_saved ? &*m_saved : nullptr);
            corner = PORTRAIT_CORNER;
        }
        m_open = size;
    }
    try {
        const auto now_at = view->window_position();
        if (landscape && now_at) {
            std::lock_guard lock(m_mutex);
            if (!m_pre_landscape_rect) m_pre_landscape_rect = *now_at;  // kept for every later return
        }
        view->set_geometry(at, size, corner);
        log("set_orientation to " + orientation + " (" + std::to_string(size.w) + "x" + std::to_string(size.h) +
            ") at (" + std::to_string(at.x) + ", " + std::to_string(at.y) + ") succeeded");
    } catch (const std::exception& e) {
        log(std::string("_do_resize error: ") + e.what());
    }
}

void PhoneWindow::move_window(int dx, int dy) {
    PhoneView* view;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
    }
    if (!view) return;
    try {
        const auto pos = view->window_position();
        if (!pos) return;
        const Point to{pos->x + dx, pos->y + dy};
        {
            std::lock_guard lock(m_mutex);
            m_saved = to;
        }
        view->move_window_to(to);
    } catch (...) {
    }
}

void PhoneWindow::save_window_position() {
    const auto saved = saved_position();
    if (!saved) return;
    ordered_json j;
    j["x"] = saved->x;
    j["y"] = saved->y;
    const std::string text = compact_json(j, true);
    for (const fs::path& dir : {m_deps.folders.temp, m_deps.folders.program}) {
        shared::write_file_atomic(dir / shared::PHONE_POSITION_FILE_NAME, text);  // each on its own
    }
}

// ---- identity ------------------------------------------------------------------------------

void PhoneWindow::refresh_identity() {
    const auto& f = m_deps.folders;
    std::optional<ordered_json> data;
    for (const fs::path& dir : {f.program, f.temp}) {
        data = read_json_object(dir / shared::PHONE_IDENTITY_FILE_NAME);
        if (data && !data->empty()) break;
        data.reset();
    }
    if (!data) {
        ordered_json only_url = ordered_json::object();
        if (auto settings = read_json_object(f.program / shared::CONFIG_FILE_NAME)) {
            only_url["api_url"] = text_member(*settings, "api_url");
        }
        data = only_url;
    }
    const ordered_json& d = *data;
    auto unprotect = [&](const std::string& v) { return m_deps.unprotect ? m_deps.unprotect(v) : v; };

    Identity id;
    std::string base = text_member(d, "api_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty() && !base.ends_with("/api")) base += "/api";
    id.api_base = base;
    id.site_base = base.ends_with("/api") ? base.substr(0, base.size() - 4) : base;
    id.token = unprotect(text_member(d, "token"));
    id.logged_in = d.contains("logged_in") && truth(d["logged_in"]);
    id.username = text_member(d, "username");
    id.driver_code = text_member(d, "driver_code");
    id.points = d.contains("points") ? nlohmann::json(d["points"]) : nlohmann::json();

    const bool refused = d.contains("logged_in") && d["logged_in"] == false;
    if (id.token.empty() && !id.api_base.empty() && !refused) {
        std::optional<ordered_json> settings = read_json_object(f.program / shared::CONFIG_FILE_NAME);
        if (!settings || settings->empty()) settings = read_json_object(f.temp / shared::CONFIG_FILE_NAME);
        const std::string user = settings ? text_member(*settings, "username") : "";
        const std::string pass = settings ? unprotect(text_member(*settings, "password")) : "";
        if (!user.empty() && !pass.empty()) {
            ordered_json body;
            body["username"] = user;
            body["password"] = pass;
            body["client_version"] = SIGN_IN_CLIENT_VERSION;
            const HttpReply r = http_request("POST", id.api_base + "/tracker_auth.php",
                                             {"Content-Type: application/json", "User-Agent: CalvoraPhone"},
                                             body.dump(), 3.0);
            const auto reply = ordered_json::parse(r.body, nullptr, false);
            if (r.status >= 200 && r.status < 300 && reply.is_object()) {
                const std::string token = text_member(reply, "token");
                if (!token.empty()) {
                    id.token = token;
                    id.logged_in = true;
                }
                if (reply.contains("driver") && reply["driver"].is_object()) {
                    const std::string u = text_member(reply["driver"], "username");
                    const std::string c = text_member(reply["driver"], "driver_code");
                    if (!u.empty()) id.username = u;
                    if (!c.empty()) id.driver_code = c;
                }
                if (reply.contains("license") && reply["license"].is_object() && reply["license"].contains("points") &&
                    !reply["license"]["points"].is_null()) {
                    id.points = reply["license"]["points"];
                }
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_identity = std::move(id);
}

void PhoneWindow::push_identity() {
    PhoneView* view;
    Identity id;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        id = m_identity;
    }
    if (!view) return;
    try {
        view->run_script("window.__phoneIdentity && window.__phoneIdentity(" + compact_json(id.to_page_json(), true) + ");");
    } catch (...) {
    }
}

// ---- telemetry relay -----------------------------------------------------------------------

void PhoneWindow::push_telemetry(const ordered_json& frame) {
    PhoneView* view;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        if (!view) return;
        if (m_push_in_flight) {
            m_pending_push = frame;  // the newest waits, older waiting frames are dropped
            return;
        }
        m_push_in_flight = true;
    }
    const std::string script = "window.__phoneTelemetry && window.__phoneTelemetry(" + compact_json(frame, true) + ");";
    m_deps.launcher->start("telemetry push", [this, view, script] {
        try {
            view->run_script(script);
        } catch (...) {
        }
        std::optional<ordered_json> next;
        {
            std::lock_guard lock(m_mutex);
            m_push_in_flight = false;
            next.swap(m_pending_push);
        }
        if (next) push_telemetry(*next);
    });
}

bool PhoneWindow::direct_reader_active() const {
    std::lock_guard lock(m_mutex);
    return m_last_direct_sdk_time > 0 && m_deps.clock->monotonic() - m_last_direct_sdk_time < DIRECT_ACTIVE_FOR;
}

void PhoneWindow::direct_reader_pass() {
    platform::TelemetryReader* reader = m_deps.reader;
    if (!reader) return;
    if (!m_reader_started) m_reader_started = reader->init();
    if (!m_reader_started) return;
    double speed, fuel, cap;
    std::string gear;
    try {
        const platform::TelemetrySnapshot s = reader->get_data();
        if (!s.speed || !s.gear || !s.fuel) throw std::runtime_error("sample lacks speed, gear or fuel");
        speed = round1(std::fabs(*s.speed * 3.6));
        gear = *s.gear > 0 ? "D" + std::to_string(*s.gear) : *s.gear < 0 ? "R" : "N";
        fuel = round1(*s.fuel);
        cap = round1(s.fuelCapacity && *s.fuelCapacity != 0 ? *s.fuelCapacity : 1000.0);
        if (s.paused && *s.paused) speed = 0.0;
    } catch (...) {
        m_reader_started = false;
        {
            std::lock_guard lock(m_mutex);
            m_frame["sdk_connected"] = false;
            m_last_direct_sdk_time = 0.0;
        }
        try {
            reader->deinit();
        } catch (...) {
        }
        return;
    }
    const double now = m_deps.clock->monotonic();
    ordered_json copy;
    {
        std::lock_guard lock(m_mutex);
        m_last_direct_sdk_time = now;
        m_frame["speed"] = speed;
        m_frame["gear"] = gear;
        m_frame["fuel"] = fuel;
        m_frame["fuel_capacity"] = cap;
        m_frame["sdk_connected"] = true;
        copy = m_frame;
    }
    if (std::fabs(speed - m_last_pushed_speed) >= 0.4 || gear != m_last_pushed_gear ||
        now - m_last_push_time >= 0.35) {
        m_last_pushed_speed = speed;
        m_last_pushed_gear = gear;
        m_last_push_time = now;
        push_telemetry(copy);
    }
}

void PhoneWindow::zero_and_push_locked_copy() {
    ordered_json copy;
    {
        std::lock_guard lock(m_mutex);
        if (!nonzero_speed(m_frame) && !sdk_true(m_frame)) return;
        m_frame["speed"] = 0.0;
        m_frame["gear"] = "N";
        m_frame["sdk_connected"] = false;
        copy = m_frame;
    }
    push_telemetry(copy);
}

void PhoneWindow::file_poller_pass() {
    const auto& f = m_deps.folders;
    const fs::path prog_t = f.program / shared::PHONE_TELEMETRY_FILE_NAME;
    const fs::path temp_t = f.temp / shared::PHONE_TELEMETRY_FILE_NAME;
    const auto mp = mtime_of(prog_t), mt = mtime_of(temp_t);
    const bool direct = direct_reader_active();
    if (mp || mt) {
        const bool use_prog = mp && (!mt || *mp >= *mt);
        const fs::path& file = use_prog ? prog_t : temp_t;
        const double mtime = use_prog ? *mp : *mt;
        const bool stale = m_deps.clock->now() - mtime > TELEMETRY_STALE_AFTER;
        double known;
        {
            std::lock_guard lock(m_mutex);
            known = m_telemetry_mtime;
            if (mtime != known) m_telemetry_mtime = mtime;
        }
        if (mtime != known) {
            auto data = read_json_object(file);
            if (data && !data->empty()) {
                if (stale && !direct) {
                    (*data)["speed"] = 0.0;
                    (*data)["sdk_connected"] = false;
                }
                ordered_json copy;
                {
                    std::lock_guard lock(m_mutex);
                    const bool had_speed = m_frame.contains("speed");
                    const ordered_json speed = m_frame.value("speed", ordered_json());
                    const ordered_json gear = m_frame.value("gear", ordered_json());
                    for (auto it = data->begin(); it != data->end(); ++it) m_frame[it.key()] = it.value();
                    if (direct && had_speed) {
                        m_frame["speed"] = speed;
                        m_frame["gear"] = gear;
                        m_frame["sdk_connected"] = true;
                    }
                    copy = m_frame;
                }
                push_telemetry(copy);
            }
        } else if (stale && !direct) {
            zero_and_push_locked_copy();
        }
    } else if (!direct) {
        zero_and_push_locked_copy();
    }

    const auto ip = mtime_of(f.program / shared::PHONE_IDENTITY_FILE_NAME);
    const auto it = mtime_of(f.temp / shared::PHONE_IDENTITY_FILE_NAME);
    if (ip || it) {
        const double newest = std::max(ip.value_or(0.0), it.value_or(0.0));
        bool changed;
        {
            std::lock_guard lock(m_mutex);
            changed = newest != m_identity_mtime;
            m_identity_mtime = newest;
        }
        if (changed) {
            refresh_identity();
            push_identity();
        }
    }
}

void PhoneWindow::listener_pass() {
    const fs::path close_flag = m_deps.folders.temp / shared::PHONE_CLOSE_FLAG_NAME;
    const fs::path toggle_flag = m_deps.folders.temp / shared::PHONE_TOGGLE_FLAG_NAME;
    std::error_code ec;
    if (fs::exists(close_flag, ec)) {
        fs::remove(close_flag, ec);
        log("Close flag seen: closing the phone companion.");
        PhoneView* view;
        {
            std::lock_guard lock(m_mutex);
            view = m_view;
        }
        try {
            if (view) view->close_window();
        } catch (...) {
        }
        if (m_deps.exit_process) m_deps.exit_process(0);
        return;
    }
    const double now = m_deps.clock->monotonic();
    if (m_deps.key_down && m_deps.key_down(INSERT_VK) && now - m_last_toggle > 0.45) {
        m_last_toggle = now;
        toggle();
    }
    if (fs::exists(toggle_flag, ec)) {
        fs::remove(toggle_flag, ec);
        if (now - m_last_toggle > 0.15) {
            m_last_toggle = now;
            toggle();
        }
    }
}

void PhoneWindow::loop(const std::string& name, double period, void (PhoneWindow::*pass)()) {
    m_deps.launcher->start(name, [this, name, period, pass] {
        while (m_running) {
            try {
                (this->*pass)();
            } catch (const std::exception& e) {
                log("FATAL THREAD EXCEPTION in " + name + ":\n" + e.what());
            } catch (...) {
            }
            m_deps.clock->sleep(period);
        }
    });
}

void PhoneWindow::start_telemetry_poller() {
    loop("direct telemetry reader", DIRECT_READER_PERIOD, &PhoneWindow::direct_reader_pass);
    loop("telemetry file poller", FILE_POLLER_PERIOD, &PhoneWindow::file_poller_pass);
}

void PhoneWindow::start_hotkey_listener() { loop("hotkey listener", LISTENER_PERIOD, &PhoneWindow::listener_pass); }

void PhoneWindow::stop() { m_running = false; }

// ---- copies --------------------------------------------------------------------------------

ordered_json PhoneWindow::last_telemetry() const {
    std::lock_guard lock(m_mutex);
    return m_frame;
}
Identity PhoneWindow::identity() const {
    std::lock_guard lock(m_mutex);
    return m_identity;
}
Size PhoneWindow::open_size() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}
bool PhoneWindow::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_is_open;
}
std::optional<Point> PhoneWindow::saved_position() const {
    std::lock_guard lock(m_mutex);
    return m_saved;
}

}  // namespace calvora::companion
