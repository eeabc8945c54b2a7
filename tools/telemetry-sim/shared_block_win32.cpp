// A named file mapping for the writer, as the plugin creates it inside Windows or Wine.
#include <windows.h>

#include <stdexcept>

#include "shared_block.h"

namespace calvora::tools {

SharedBlock::SharedBlock(const std::string& name, std::size_t size) : m_name(name), m_size(size) {
    // "/SCSTelemetry" becomes "Local\SCSTelemetry": the leading slash belongs to the POSIX form
    // only.
    const std::string bare = !name.empty() && name[0] == '/' ? name.substr(1) : name;
    const std::wstring wide = L"Local\\" + std::wstring(bare.begin(), bare.end());
    // INVALID_HANDLE_VALUE means paging-file memory, with no disk file. An existing name gives a
    // handle to that mapping, contents and size unchanged.
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(size), wide.c_str());
    if (!mapping) throw std::runtime_error("cannot create file mapping " + bare + ": " + std::to_string(::GetLastError()));
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        // Read before CloseHandle(), which can change the last error.
        const DWORD err = ::GetLastError();
        ::CloseHandle(mapping);
        throw std::runtime_error("cannot map file mapping " + bare + ": " + std::to_string(err));
    }
    m_handle = mapping;
    m_data = static_cast<unsigned char*>(view);
}

SharedBlock::~SharedBlock() {
    ::UnmapViewOfFile(m_data);
    unlink();
}

void SharedBlock::unlink() {
    // Mapped views outlive the handle, so m_data stays valid; the null handle keeps the
    // destructor's call from closing it twice.
    if (m_linked && m_handle) ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    m_linked = false;
}

}  // namespace calvora::tools
