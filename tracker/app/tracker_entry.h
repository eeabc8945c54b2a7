// The single-instance rule at start: a running tracker with a window is brought to the front
// (and this process leaves with 0); a holder without a window is stale and is ended.
#pragma once

#include <memory>

#include "calvora/platform/single_instance.h"

namespace calvora::tracker::app {

struct InstanceCheck {
    bool exit_now = false;  // another tracker's window was raised
    std::unique_ptr<platform::SingleInstanceLock> lock;  // held for the life of the process
};

InstanceCheck check_single_instance();

// Raises the first top-level window whose title contains "Calvora Tracker"; false when none.
bool raise_running_tracker_window();
// Ends every other process whose image is the tracker's own; failures are skipped.
void end_stale_trackers();

}  // namespace calvora::tracker::app
