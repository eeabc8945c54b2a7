// A stand-in for the phone companion in tests: it takes the companion's single-instance lock
// (so it is registered in its runtime folder as the real one is), lives until it sees the close
// flag (or a signal), deletes the toggle flag on sight and notes each toggle in "toggles.log"
// beside the flags. The flag folder is $XDG_RUNTIME_DIR/calvora, as the real companion finds it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "calvora/platform/single_instance.h"
#include "calvora/shared/shared_files.h"

int main() {
    namespace fs = std::filesystem;
    calvora::platform::LockResult locked{};
    const auto lock = calvora::platform::SingleInstanceLock::acquire(calvora::shared::COMPANION_MUTEX_NAME, locked);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path dir = fs::path(runtime ? runtime : "/tmp") / "calvora";
    for (;;) {
        std::error_code ec;
        if (fs::exists(dir / "cv_phone_close.flag", ec)) {
            fs::remove(dir / "cv_phone_close.flag", ec);
            std::ofstream(dir / "closed.log", std::ios::app) << "closed\n";
            return 0;
        }
        if (fs::exists(dir / "cv_phone_toggle.flag", ec)) {
            fs::remove(dir / "cv_phone_toggle.flag", ec);
            std::ofstream(dir / "toggles.log", std::ios::app) << "toggle\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
