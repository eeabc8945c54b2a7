// The programs' real file writers on one set of folders, each save step callable on its own:
// used by the kill -9 writer program and by the full-disk test.
#pragma once

#include <optional>
#include <string>

#include "backend/job_outbox.h"
#include "calvora/companion/phone_window.h"
#include "calvora/platform/clock.h"
#include "calvora/platform/dispatcher.h"
#include "calvora/platform/thread_launcher.h"
#include "core/app_context.h"
#include "core/session_file.h"
#include "core/settings_file.h"
#include "generation_records.h"
#include "overlay/companion_files.h"
#include "overlay_fixture.h"

namespace calvora::test::durability {

using calvora::test::NoPrompt;

// A phone window that stays where it was last put.
class StillWindow final : public companion::PhoneView {
public:
    void show_window() override {}
    void hide_window() override {}
    std::optional<companion::Point> window_position() override { return at; }
    void set_geometry(companion::Point p, companion::Size, int) override { at = p; }
    void move_window_to(companion::Point p) override { at = p; }
    bool run_script(const std::string&) override { return true; }
    void close_window() override {}

    companion::Point at{200, 100};
};

// A context on fakes, except the wall time, which is real: the session file's age is checked
// when it is loaded.
struct FakeContext {
    explicit FakeContext(const shared::Folders& folders) : ctx{state, clock, ui, threads, prompt, folders} {}

    shared::TrackerState state;
    platform::FakeClock clock{platform::SystemClock::instance().now(), 1000.0};
    platform::ManualDispatcher ui;
    platform::JoiningLauncher threads;
    NoPrompt prompt;
    tracker::AppContext ctx;
};

struct RealWriters : FakeContext {
    explicit RealWriters(const shared::Folders& folders)
        : FakeContext(folders), outbox(folders.program / shared::OUTBOX_FILE_NAME), phone(phone_deps(folders)) {
        outbox.load(clock.now());
        phone.attach_view(&window);
    }

    // Round n's values into the state, then every writer once.
    void save_round(long n) {
        set_round(state, n);
        settings.save_config();
        session.save_session_state();
        save_outbox(n);
        save_companion_files();
        save_phone_position(n);
    }
    // The job of round n joins the outbox and every other entry leaves, so the file always
    // holds at least one job.
    void save_outbox(long n) {
        const std::string sig = tagged("sig-", n);
        tracker::backend::OutboxEntry entry;
        entry.username = tagged("driver-", n);
        entry.job_sig = sig;
        entry.job = job_record(n);
        entry.next_attempt_at = clock.now();
        outbox.add(entry);
        for (const auto& e : outbox.entries()) {
            if (e.job_sig != sig) outbox.remove(e.job_sig);
        }
    }
    // The full sync (both files, both folders), then the fast telemetry write (its 0.1 s
    // throttle is passed on the fake monotonic clock).
    void save_companion_files() {
        companion_files.sync_hud_overlay();
        clock.advance(0.2);
        companion_files.push_phone_telemetry();
    }
    // The phone window moved to (n mod 10000, 100), its position saved in both folders.
    void save_phone_position(long n) {
        window.at = {static_cast<int>(n % 10000), 100};
        phone.move_window(0, 0);
        phone.save_window_position();
    }

    tracker::core::SettingsFile settings{ctx};
    tracker::core::SessionFile session{ctx};
    tracker::backend::JobOutbox outbox;
    tracker::overlay::CompanionFiles companion_files{ctx, {}};
    StillWindow window;
    companion::PhoneWindow phone;

private:
    companion::PhoneDeps phone_deps(const shared::Folders& folders) {
        companion::PhoneDeps deps;
        deps.folders = folders;
        deps.clock = &clock;
        deps.launcher = &threads;
        return deps;
    }
};

}  // namespace calvora::test::durability
