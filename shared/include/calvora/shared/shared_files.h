// Names of the files both programs share, and where they live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calvora::shared {

inline constexpr const char* CONFIG_FILE_NAME = "tracker_config.json";
inline constexpr const char* SESSION_STATE_FILE_NAME = "tracker_session_state.json";
inline constexpr const char* OUTBOX_FILE_NAME = "tracker_outbox.json";
inline constexpr const char* PHONE_TELEMETRY_FILE_NAME = "phone_telemetry.json";
inline constexpr const char* PHONE_IDENTITY_FILE_NAME = "phone_identity.json";
inline constexpr const char* PHONE_TOGGLE_FLAG_NAME = "cv_phone_toggle.flag";
inline constexpr const char* PHONE_CLOSE_FLAG_NAME = "cv_phone_close.flag";
inline constexpr const char* PHONE_POSITION_FILE_NAME = "phone_position.json";
inline constexpr const char* CABPHONE_LOG_NAME = "cabphone.log";
inline constexpr const char* SERVICES_FILE_NAME = "calvora_services.json";
inline constexpr const char* APP_ICON_NAME = "app_icon.ico";

inline constexpr const char* TRACKER_PROGRAM = "calvora_tracker";
inline constexpr const char* COMPANION_PROGRAM = "cabphone";
// Whose windows count as ours when deciding whether a window of ours may take the focus.
inline const std::vector<std::string> OUR_PROGRAMS{TRACKER_PROGRAM, COMPANION_PROGRAM};
inline constexpr const char* TRACKER_MUTEX_NAME = "Local\\Calvora_Tracker_SingleInstance";
inline constexpr const char* COMPANION_MUTEX_NAME = "Local\\Calvora_Cabphone_SingleInstance";

// The folders a program works with. The programs fill it from the platform rules; tests
// point it at folders of their own.
struct Folders {
    std::filesystem::path install;  // what ships: executables, phone/, plugins/, services file
    std::filesystem::path program;  // what the programs write
    std::filesystem::path temp;     // flags, copies, cabphone.log

    static Folders from_platform();
};

// A file time as seconds since the Unix epoch, the unit of Clock::now().
double epoch_seconds(std::filesystem::file_time_type t);
// When a file was last written, in the same unit; nullopt when it cannot be read.
std::optional<double> written_at(const std::filesystem::path& file);

}  // namespace calvora::shared
