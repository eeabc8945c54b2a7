// The real process facilities for CompanionControl (kept apart so tests with fakes do not
// pull them in).
#include "calvora/platform/desktop.h"
#include "overlay/companion_control.h"

namespace calvora::tracker::overlay {

ProcessOps ProcessOps::system() {
    return ProcessOps{platform::list_processes, platform::start_detached, platform::process_alive,
                      platform::kill_process};
}

}  // namespace calvora::tracker::overlay
