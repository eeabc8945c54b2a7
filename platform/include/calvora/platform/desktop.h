// Handing things to the desktop: the browser and detached processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calvora/platform/processes.h"

namespace calvora::platform {

// Opens an http(s) address in the user's browser (xdg-open). False for other schemes or failure.
bool open_url(const std::string& url);
// Starts a process detached from us (own session, no terminal, stdio to /dev/null).
// Returns its pid, or -1.
int start_detached(const std::string& exe, const std::vector<std::string>& args);
// The same, and the process is held from before the program runs, so it can be signalled later
// without ever reaching another program. Null when it could not be started.
std::unique_ptr<ProcessHandle> start_held(const std::string& exe, const std::vector<std::string>& args);

}  // namespace calvora::platform
