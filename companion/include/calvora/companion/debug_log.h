// The companion's debug log: "[HH:MM:SS] message" lines appended to cabphone.log.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace calvora::companion {

class DebugLog {
public:
    DebugLog() = default;  // no file: entries are dropped
    explicit DebugLog(std::filesystem::path file) : m_file(std::move(file)) {}
    // Opens, appends one line and closes the file; write failures are ignored.
    void log_debug(const std::string& msg);
    const std::filesystem::path& file() const { return m_file; }

private:
    std::filesystem::path m_file;
    std::mutex m_mutex;  // keeps lines from two threads whole
};

// "[HH:MM:SS] " for the local time `epoch_seconds`.
std::string log_time_prefix(double epoch_seconds);

}  // namespace calvora::companion
