// What the window's buttons do. The window's screens call these; the application object
// overrides them, so the screens hold layout only and no tracker logic.
#pragma once

#include <memory>

namespace calvora::tracker::history {
class HistoryStore;
}

namespace calvora::tracker::ui {

class WindowActions {
public:
    virtual ~WindowActions() = default;
    virtual void toggle_overlay() {}
    virtual void toggle_cabphone() {}
    virtual void play_warning_sound(bool /*over_limit*/) {}
    virtual void check_for_updates(bool /*silent*/) {}
    virtual void manual_install_plugin() {}
    virtual void open_website() {}
    virtual void do_login(bool /*auto_resume_tracking*/) {}
    virtual void do_logout() {}
    virtual void fetch_online_drivers_list() {}
    virtual void save_settings_from_view() {}
    virtual void set_discord_presence(bool /*on*/) {}
    virtual void set_autostart(bool /*on*/) {}
    // The driver's logbook for reading; nullptr when there is none.
    virtual std::shared_ptr<history::HistoryStore> history_store() { return nullptr; }
};

}  // namespace calvora::tracker::ui
