// The phone controller: its geometry state and window operations, and the copies others take.
#include "calvora/companion/phone_window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "calvora/companion/text_utils.h"
#include "calvora/platform/display_scale.h"
#include "calvora/shared/atomic_file.h"

namespace calvora::companion {

namespace fs = std::filesystem;

// Gives nullopt when the file cannot be read, is not valid JSON or holds something other than an
// object. An empty object is returned as such, so callers for whom it means nothing must test for
// it.
std::optional<ordered_json> read_json_object(const fs::path& file) {
    auto text = shared::read_file_limited(file, 4u * 1024 * 1024);
    if (!text) return std::nullopt;
    if (text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
    ordered_json j = ordered_json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// The script and the callback are held by the task itself because it can outlive this call; the
// view is held only by address and must still exist when the task runs. done is called even when
// the script throws, so whoever waits for it is not left hanging.
void PhoneView::post_script(const std::string& script, std::function<void()> done, platform::ThreadLauncher& launcher) {
    launcher.start("telemetry push", [this, script, done = std::move(done)] {
        try {
            run_script(script);
        } catch (...) {
        }
        done();
    });
}

PhoneWindow::PhoneWindow(PhoneDeps deps) : m_deps(std::move(deps)) {
    m_screen_w = m_deps.screen_w;
    m_screen_h = m_deps.screen_h;
    m_open = initial_open_size(m_screen_w, m_screen_h);
    // Kept apart from m_open, which takes the cinema size in landscape, so that the portrait size
    // can be restored.
    m_portrait = m_open;
    // The first file with a usable position wins, temp before program. One with missing, null or
    // non-numeric coordinates is passed over and the next folder is tried; with none, m_saved
    // stays empty and open_position picks the default corner.
    for (const fs::path& dir : {m_deps.folders.temp, m_deps.folders.program}) {
        const auto j = read_json_object(dir / shared::PHONE_POSITION_FILE_NAME);
        if (!j || !j->contains("x") || !j->contains("y") || (*j)["x"].is_null() || (*j)["y"].is_null()) continue;
        if (!(*j)["x"].is_number() || !(*j)["y"].is_number()) continue;
        const double x = (*j)["x"].get<double>(), y = (*j)["y"].get<double>();
        // Converting a double beyond the range of int is undefined, so values over 1e9 are turned
        // away before the casts below.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e9 || std::fabs(y) > 1e9) continue;
        // The file holds physical pixels while m_saved is logical; save_window_position converts
        // the other way.
        m_saved = Point{platform::to_logical_pixels(static_cast<int>(x), m_deps.display_scale),
                        platform::to_logical_pixels(static_cast<int>(y), m_deps.display_scale)};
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

// The flags change under the lock and the view is called after it is released. With no view
// attached the flags still change, and an unknown mode leaves everything alone. Hiding keeps
// m_in_pocket as it was.
void PhoneWindow::set_mode(const std::string& mode) {
    PhoneView* view;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        if (mode == "hide" || mode == "closing") {
            m_is_open = false;
        } else if (mode == "open" || mode == "pocket") {
            m_is_open = true;
            m_in_pocket = mode == "pocket";
        } else {
            return;
        }
    }
    if (!view) return;
    try {
        if (mode == "hide" || mode == "closing") view->hide_window();
        else view->show_window();
    } catch (...) {
    }
    catch_up_push();
}

// The new state is decided under the lock, so two toggles at once cancel out instead of both
// acting on the same old value. If the view then throws, the flag keeps its new value.
void PhoneWindow::toggle() {
    PhoneView* view;
    bool was_open;
    {
        std::lock_guard lock(m_mutex);
        view = m_view;
        was_open = m_is_open;
        m_is_open = !was_open;
        if (!was_open) m_in_pocket = false;  // shown pulled out of the pocket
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
    catch_up_push();
}

// Text other than "landscape", in upper or lower case, means portrait. Unlike set_mode and toggle,
// this changes nothing while no view is attached.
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
        m_landscape = landscape;
        if (landscape) {
            size = companion::cinema_size(m_screen_w, m_screen_h);
            at = cinema_position(m_screen_w, m_screen_h, size);
            corner = LANDSCAPE_CORNER;
        } else {
            size = m_portrait;
            // Going back to portrait uses the place the window had before it first went landscape.
            // If none was recorded, open_position decides from m_saved or the default corner.
            at = m_pre_landscape_rect ? *m_pre_landscape_rect
                                      : open_position(m_screen_w, m_screen_h, m_open, m_saved ? &*m_saved : nullptr);
            corner = PORTRAIT_CORNER;
        }
        // From here on open_size and open_rect answer for the new orientation, even before the
        // window itself is resized.
        m_open = size;
    }
    try {
        // The position has to be read before set_geometry moves the window, or the cinema position
        // would be remembered as the portrait one.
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
    catch_up_push();  // the whole phone may show now
}

// The step is added to where the window really is, not to m_saved, which may be empty or out of
// date. The result is not clamped here; open_position does that when it uses m_saved. It reaches
// the files only through save_window_position.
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
    // With no position read at startup or set by a move, existing files are left untouched.
    if (!saved) return;
    ordered_json j;
    j["x"] = platform::to_physical_pixels(saved->x, m_deps.display_scale);
    j["y"] = platform::to_physical_pixels(saved->y, m_deps.display_scale);
    const std::string text = compact_json(j, true);
    // Both folders that the constructor searches are written, so either copy can restore the
    // position.
    for (const fs::path& dir : {m_deps.folders.temp, m_deps.folders.program}) {
        shared::write_file_atomic(dir / shared::PHONE_POSITION_FILE_NAME, text);  // each on its own
    }
}

// ---- copies --------------------------------------------------------------------------------

ordered_json PhoneWindow::last_telemetry() const {
    // The return value is copied while the lock is still held, so the caller gets a whole frame
    // that later updates do not touch.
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
