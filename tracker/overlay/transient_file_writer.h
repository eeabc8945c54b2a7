// Whole-file replacement for small files that are rewritten many times a second and read by
// another process (the companion data files).
//
// API (not thread-safe; the caller serialises, CompanionFiles under its write lock):
//   TransientFileWriter::write(path, data)   true when `path` now holds `data`
//
// Readers see the old file or the new one, never a part of one and never no file: the new
// content goes to a unique temporary file beside `path`, which is then swapped with the old
// file in one step (renameat2 RENAME_EXCHANGE) and the old one, now under the temporary name,
// is unlinked. A plain rename over the old file would do the same for readers, but on ext4 it
// starts writing the new file's data out before it returns (the replace-by-rename heuristic,
// auto_da_alloc), which made each copy cost a few hundred microseconds on the telemetry path.
// Nothing is flushed: after a power cut a copy may be empty, which the companion ignores
// until the tracker's next write. The first write of a path, a missing old file and file
// systems without the swap use a plain rename.
//
// The modification time moves forward at every write of a path, even within one tick of the
// file system's clock, because the companion notices new content by it.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace calvora::tracker::overlay {

class TransientFileWriter {
public:
    bool write(const std::filesystem::path& path, std::string_view data);

private:
    struct Copy {
        bool written = false;  // our own file is in place (so a swap replaces our file)
        mode_t mode = 0600;    // permissions of the file as first found, kept on every write
        timespec mtime{};      // modification time of our last write
    };
    std::map<std::string, Copy> m_copies;
};

}  // namespace calvora::tracker::overlay
