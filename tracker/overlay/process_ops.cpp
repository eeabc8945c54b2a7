// The real process facilities for CompanionControl (kept apart so tests with fakes do not
// pull them in).
#include "calvora/platform/desktop.h"
#include "calvora/platform/single_instance.h"
#include "calvora/shared/shared_files.h"
#include "overlay/companion_control.h"

namespace calvora::tracker::overlay {

ProcessOps ProcessOps::system() {
    ProcessOps ops;
    ops.start = [](const std::string& exe) -> std::unique_ptr<platform::HeldProcess> {
        return platform::start_held(exe, {});
    };
    ops.find_registered = []() -> std::unique_ptr<platform::HeldProcess> {
        return platform::SingleInstanceLock::open_holder(shared::COMPANION_MUTEX_NAME, shared::COMPANION_PROGRAM);
    };
    return ops;
}

}  // namespace calvora::tracker::overlay
