// The folders of a running program, by the platform rules.
#include "calvora/shared/shared_files.h"

#include <chrono>

#include "calvora/platform/folders.h"

namespace calvora::shared {

Folders Folders::from_platform() {
    Folders f;
    f.install = platform::install_dir();
    f.program = platform::program_dir_for(f.install);
    // No usable runtime folder (refused /tmp/calvora-<uid>): a private folder in the user's data
    // folder still keeps flags and logs away from the shared /tmp.
    if (auto temp = platform::temp_dir()) {
        f.temp = *temp;
    } else {
        const auto fallback = platform::user_data_dir() / "tmp";
        f.temp = platform::ensure_private_dir(fallback).value_or(fallback);
    }
    return f;
}

double epoch_seconds(std::filesystem::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

std::optional<double> written_at(const std::filesystem::path& file) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(file, ec);
    if (ec) return std::nullopt;
    return epoch_seconds(t);
}

}  // namespace calvora::shared
