// The named memory block the writer fills: POSIX shared memory on Linux, a named file mapping
// ("Local\<name>", as the plugin creates it) on Windows, so the same writer also plays the
// game's plugin inside Wine.
#pragma once

#include <cstddef>
#include <string>

namespace calvora::tools {

class SharedBlock {
public:
    // Creates the block, or opens one of that name that is still there, sized `size` and mapped
    // for writing. `name` is the POSIX form ("/SCSTelemetry"). Throws std::runtime_error.
    SharedBlock(const std::string& name, std::size_t size);
    // Unmaps and closes; the name stays unless unlink() was called.
    ~SharedBlock();
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    unsigned char* data() const { return m_data; }
    // Takes the name away (POSIX: shm_unlink; Windows: closes the handle that holds the name).
    // The mapping stays usable until destruction.
    void unlink();

private:
    std::string m_name;
    std::size_t m_size;
    unsigned char* m_data = nullptr;
    [[maybe_unused]] void* m_handle = nullptr;  // Windows: the mapping's handle (unused on POSIX)
    int m_fd = -1;             // POSIX: the descriptor
    bool m_linked = true;
};

}  // namespace calvora::tools
