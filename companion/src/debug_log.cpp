/*
 * Appends time-stamped lines to a log file, opening and closing it for each message under a mutex
 * so that lines from several threads do not mix. An empty file name turns logging off, and a file
 * that cannot be opened loses the message silently.
 */
#include "calvora/companion/debug_log.h"

#include <cstdio>
#include <ctime>

#include "calvora/platform/clock.h"

namespace calvora::companion {

std::string log_time_prefix(double epoch_seconds) {
    std::time_t t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void DebugLog::log_debug(const std::string& msg) {
    if (m_file.empty()) return;
    const std::string line = log_time_prefix(platform::SystemClock::instance().now()) + msg + "\n";
    std::lock_guard lock(m_mutex);
    if (std::FILE* f = std::fopen(m_file.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

}  // namespace calvora::companion
