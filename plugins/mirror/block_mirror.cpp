#include "block_mirror.h"

#include <sddl.h>

#include <cstring>

#include "game_plugin_api.h"

namespace calvora::mirror {

namespace {

std::uint64_t read_u64(const unsigned char* at) {
    std::uint64_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Read and write for this user only. Wine turns it into the file's mode as far as it can
// (group read stays: 0640 with an ordinary umask); without it the file is 0666 minus umask.
struct OwnerOnly {
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        alignas(TOKEN_USER) unsigned char buffer[256];
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
            LPWSTR sid = nullptr;
            if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
                const std::wstring sddl = L"D:P(A;;FRFW;;;" + std::wstring(sid) + L")";
                ::LocalFree(sid);
                if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                           &descriptor, nullptr)) {
                    attributes.lpSecurityDescriptor = descriptor;
                }
            }
        }
        ::CloseHandle(token);
    }
    ~OwnerOnly() {
        if (descriptor) ::LocalFree(descriptor);
    }
    SECURITY_ATTRIBUTES* get() { return descriptor ? &attributes : nullptr; }

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace

BlockMirror::BlockMirror(std::wstring source, std::wstring target, Log log)
    : m_source_name(std::move(source)), m_target_path(std::move(target)), m_log(log) {}

BlockMirror::~BlockMirror() {
    shutdown();
    if (m_source_view) ::UnmapViewOfFile(m_source_view);
    if (m_source) ::CloseHandle(m_source);
}

void BlockMirror::log(std::int32_t type, const char* message) const {
    if (m_log) m_log(type, message);
}

void BlockMirror::frame_end(std::uint64_t now_ms) {
    if (!m_source_view) {
        // The telemetry plugin may be initialised after us, or not be there at all.
        if (now_ms < m_next_source_try) return;
        m_next_source_try = now_ms + RETRY_MS;
        if (!open_source()) return;
    }
    if (!m_target_view) {
        if (now_ms < m_next_target_try) return;
        m_next_target_try = now_ms + RETRY_MS;
        if (!open_target(now_ms)) return;
    }
    // Body first, header last: a reader never sees a new header over an old body.
    std::memcpy(m_target_view + HEADER_SIZE, m_source_view + HEADER_SIZE, BLOCK_SIZE - HEADER_SIZE);
    std::memcpy(m_target_view, m_source_view, HEADER_SIZE);
}

void BlockMirror::set_paused(bool paused) {
    if (m_target_view) m_target_view[PAUSED] = paused ? 1 : 0;
}

bool BlockMirror::open_source() {
    m_source = ::OpenFileMappingW(FILE_MAP_READ, FALSE, m_source_name.c_str());
    if (!m_source) {
        if (!m_told_waiting_source) {
            log(LOG_MESSAGE, "[calvora-mirror] waiting for the telemetry plugin's block (scs-telemetry.dll)");
            m_told_waiting_source = true;
        }
        return false;
    }
    m_source_view = static_cast<const unsigned char*>(::MapViewOfFile(m_source, FILE_MAP_READ, 0, 0, BLOCK_SIZE));
    if (!m_source_view) {
        log(LOG_ERROR, "[calvora-mirror] cannot map the telemetry plugin's block");
        ::CloseHandle(m_source);
        m_source = nullptr;
        return false;
    }
    log(LOG_MESSAGE, "[calvora-mirror] telemetry plugin's block found");
    return true;
}

bool BlockMirror::foreign_block_alive(std::uint64_t now_ms) {
    HANDLE file = ::CreateFileW(m_target_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;  // nothing there (or unreadable: not a live block)
    unsigned char header[HEADER_SIZE] = {};
    DWORD got = 0;
    LARGE_INTEGER size{};
    const bool read = ::ReadFile(file, header, sizeof header, &got, nullptr) && got == sizeof header &&
                      ::GetFileSizeEx(file, &size);
    ::CloseHandle(file);
    if (!read || size.QuadPart < static_cast<LONGLONG>(BLOCK_SIZE) || !header[SDK_ACTIVE]) return false;
    const std::uint64_t render = read_u64(header + RENDER_TIME);
    if (!m_foreign_seen || render != m_foreign_render) {
        const bool moved = m_foreign_seen;
        m_foreign_seen = true;
        m_foreign_render = render;
        m_foreign_changed_at = now_ms;
        if (moved && !m_foreign_told) {
            log(LOG_WARNING,
                "[calvora-mirror] another game's telemetry is live in /dev/shm/SCSTelemetry; not mirroring "
                "while it runs (one game at a time)");
            m_foreign_told = true;
        }
        return true;
    }
    // Standing still this long: a crashed game left it behind, as a native crash would.
    return now_ms - m_foreign_changed_at < FOREIGN_FROZEN_MS;
}

bool BlockMirror::open_target(std::uint64_t now_ms) {
    if (foreign_block_alive(now_ms)) return false;
    // Never truncate a block a reader may have mapped (SIGBUS): remove it, then make a new one;
    // readers see the old one lose its link and open the new one by name.
    ::DeleteFileW(m_target_path.c_str());
    if (!create_target()) return false;
    m_foreign_seen = m_foreign_told = false;
    log(LOG_MESSAGE, "[calvora-mirror] mirroring the telemetry block to /dev/shm/SCSTelemetry");
    return true;
}

bool BlockMirror::create_target() {
    OwnerOnly owner_only;
    m_target_file = ::CreateFileW(m_target_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner_only.get(), CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_target_file == INVALID_HANDLE_VALUE) {
        log(LOG_ERROR, "[calvora-mirror] cannot create /dev/shm/SCSTelemetry (is /dev/shm reachable from the game?)");
        return false;
    }
    // The mapping grows the new file to the block's size.
    m_target_mapping = ::CreateFileMappingW(m_target_file, nullptr, PAGE_READWRITE, 0, BLOCK_SIZE, nullptr);
    if (m_target_mapping) {
        m_target_view = static_cast<unsigned char*>(::MapViewOfFile(m_target_mapping, FILE_MAP_ALL_ACCESS, 0, 0, BLOCK_SIZE));
    }
    if (!m_target_view) {
        log(LOG_ERROR, "[calvora-mirror] cannot map /dev/shm/SCSTelemetry");
        close_target();
        return false;
    }
    return true;
}

void BlockMirror::close_target() {
    if (m_target_view) ::UnmapViewOfFile(m_target_view);
    if (m_target_mapping) ::CloseHandle(m_target_mapping);
    if (m_target_file != INVALID_HANDLE_VALUE) {
        // Removes exactly the file we made, even if the name were taken meanwhile; it goes when
        // the handle closes.
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(m_target_file, FileDispositionInfo, &dispose, sizeof dispose);
        ::CloseHandle(m_target_file);
    }
    m_target_view = nullptr;
    m_target_mapping = nullptr;
    m_target_file = INVALID_HANDLE_VALUE;
}

void BlockMirror::shutdown() {
    if (m_target_view) {
        // As the plugin leaves it at a normal exit: a reader that still holds it lets go.
        m_target_view[SDK_ACTIVE] = 0;
        std::memset(m_target_view, 0, TIME_ABS + 4);
        log(LOG_MESSAGE, "[calvora-mirror] telemetry block removed");
    }
    close_target();
}

}  // namespace calvora::mirror
