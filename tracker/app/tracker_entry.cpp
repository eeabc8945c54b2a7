/*
 * Decides at start whether this process may run as the tracker or must give way to one already
 * there. The lock is tried first; if it is taken, an open tracker window settles the matter, and
 * without one the holder is ended and the lock is tried again. Errors from listing windows or
 * processes are swallowed here and do not reach the caller.
 */
#include "app/tracker_entry.h"

#include <chrono>
#include <thread>

#include "calvora/platform/desktop_windows.h"
#include "calvora/platform/processes.h"
#include "calvora/shared/shared_files.h"

namespace calvora::tracker::app {

bool raise_running_tracker_window() {
    try {
        for (const platform::WindowInfo& w : platform::list_top_level_windows()) {
            if (w.title.empty() || w.title.find("Calvora Tracker") == std::string::npos) continue;
            platform::restore_window(w.id);
            platform::activate_window(w.id);
            platform::raise_window(w.id);
            return true;
        }
    } catch (...) {
    }
    return false;
}

void end_stale_trackers() {
    try {
        const auto processes = platform::list_processes();
        if (!processes) return;
        const int self = platform::current_pid();
        for (const platform::ProcessInfo& p : *processes) {
            // This process runs the same image, so without the pid check it would end itself.
            if (p.pid == self || !platform::is_program_image(p.image_name, shared::TRACKER_PROGRAM)) continue;
            try {
                // Only while the pid still names the tracker that was listed.
                if (auto stale = platform::ProcessHandle::open(p.identity(), shared::TRACKER_PROGRAM))
                    stale->terminate(500);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

InstanceCheck check_single_instance() {
    InstanceCheck check;
    platform::LockResult result = platform::LockResult::failed;
    check.lock = platform::SingleInstanceLock::acquire(shared::TRACKER_MUTEX_NAME, result);
    // Only a lock held elsewhere leads to the takeover below; after any other result the tracker
    // simply starts.
    if (result != platform::LockResult::already_exists) return check;

    if (raise_running_tracker_window()) {
        check.exit_now = true;
        return check;
    }
    end_stale_trackers();
    // The ended holder's lock goes with it; take it so the next start finds this tracker.
    for (int i = 0; i < 20 && !check.lock; ++i) {
        // With 20 tries and 50 ms after each miss this waits about a second; if all miss, the
        // tracker starts with an empty lock.
        check.lock = platform::SingleInstanceLock::acquire(shared::TRACKER_MUTEX_NAME, result);
        if (!check.lock) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return check;
}

}  // namespace calvora::tracker::app
