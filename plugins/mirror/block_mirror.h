// Copies the telemetry plugin's block (the named mapping Local\SCSTelemetry, which only Wine
// processes can open) into a file on Wine's Z: drive that Linux sees as /dev/shm/SCSTelemetry,
// so the tracker's reader works as with the native game.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace calvora::mirror {

inline constexpr std::size_t BLOCK_SIZE = 32768;
// The block's header: sdkActive, paused, the timestamps, revision, versions and game.
inline constexpr std::size_t HEADER_SIZE = 64;
inline constexpr std::size_t SDK_ACTIVE = 0, PAUSED = 4, RENDER_TIME = 24, TIME_ABS = 64;
// A block whose render time stands this long (or whose plugin says it stopped) is a dead game's.
inline constexpr std::uint64_t FOREIGN_FROZEN_MS = 2000;
// Opening or probing again costs a wineserver round trip: at most this often, not every frame.
inline constexpr std::uint64_t RETRY_MS = 1000;

class BlockMirror {
public:
    using Log = void (*)(std::int32_t type, const char* message);

    // `source`: the mapping's name; `target`: the Windows path of the Linux file.
    BlockMirror(std::wstring source, std::wstring target, Log log);
    ~BlockMirror();
    BlockMirror(const BlockMirror&) = delete;
    BlockMirror& operator=(const BlockMirror&) = delete;

    // Game thread, at each frame end: opens what is missing (throttled), then copies the body
    // and, last, the header. No allocation once both ends are open.
    void frame_end(std::uint64_t now_ms);
    // The game paused or started: the flag goes into the Linux block at once, whatever order the
    // game runs the plugins' callbacks in.
    void set_paused(bool paused);
    // What the plugin does at a normal exit: sdkActive false, header zeroed, the file removed.
    // Idempotent.
    void shutdown();

    bool mirroring() const { return m_target_view != nullptr; }

private:
    bool open_source();
    // Takes the Linux file unless a live block of another source is there. False: not now.
    bool open_target(std::uint64_t now_ms);
    // True when the existing file is a live block of another source (checked over frames).
    bool foreign_block_alive(std::uint64_t now_ms);
    bool create_target();
    void close_target();
    void log(std::int32_t type, const char* message) const;

    std::wstring m_source_name, m_target_path;
    Log m_log;
    HANDLE m_source = nullptr;
    const unsigned char* m_source_view = nullptr;
    HANDLE m_target_file = INVALID_HANDLE_VALUE;
    HANDLE m_target_mapping = nullptr;
    unsigned char* m_target_view = nullptr;
    std::uint64_t m_next_source_try = 0, m_next_target_try = 0;
    bool m_told_waiting_source = false;
    // The other source's block as last seen, to tell a live one from a crashed game's.
    bool m_foreign_seen = false, m_foreign_told = false;
    std::uint64_t m_foreign_render = 0, m_foreign_changed_at = 0;
};

}  // namespace calvora::mirror
