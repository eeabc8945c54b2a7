// Whole-file writes that readers never see half done, and bounded reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace calvora::shared {

enum class Durability { normal, flushed };

// Writes `data` to a unique temporary file beside `path` (".<name>.XXXXXX", close-on-exec),
// then renames it over `path`. The file is owner-only (0600) whatever mode an older one had.
// `flushed` fsyncs the file before the rename. On failure the old file stays and false is returned.
bool write_file_atomic(const std::filesystem::path& path, const std::string& data,
                       Durability durability = Durability::normal);
// Removes the temporary files a killed write_file_atomic of `path` left beside it (regular
// files of this user named like its temporaries); returns how many went. Call it only while
// nothing else writes `path`: at start, before the first save.
int remove_stale_temporaries(const std::filesystem::path& path);
// Reads a regular file of at most `max_bytes`; nullopt when missing, not a regular file,
// too large or unreadable.
std::optional<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace calvora::shared
