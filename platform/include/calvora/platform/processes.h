// Process list, ending processes and loaded modules, from /proc.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace calvora::platform {

struct ProcessInfo {
    int pid = 0;
    std::string image_name;  // lower case: last component of argv[0] (split at / and \), else comm
    std::string exe_path;    // /proc/<pid>/exe target, empty when unreadable
};

// The image name rule on its own, for tests and for callers holding raw values.
std::string image_name_from(const std::string& argv0, const std::string& comm);

// nullopt when /proc cannot be read at all.
std::optional<std::vector<ProcessInfo>> list_processes();

// True when `image_name` is exactly our program `program` ("calvora_tracker", "cabphone"),
// with or without ".exe", in any case. Never a substring match.
bool is_program_image(const std::string& image_name, const std::string& program);

// SIGTERM, then SIGKILL after `grace_ms` if still alive. False when the process could not be signalled.
bool kill_process(int pid, int grace_ms = 500);
bool process_alive(int pid);

// File names (last path component, lower case) of the files mapped by the process.
std::vector<std::string> loaded_modules(int pid);

int current_pid();

// True for the system administrator account (root), which some components refuse to run as.
bool running_as_administrator();

}  // namespace calvora::platform
