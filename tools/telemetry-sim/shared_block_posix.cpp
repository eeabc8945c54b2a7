// POSIX shared memory for the writer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "shared_block.h"

namespace calvora::tools {

// A constructor that throws gets no destructor call, so the two later failures close the
// descriptor and remove the name themselves.
SharedBlock::SharedBlock(const std::string& name, std::size_t size) : m_name(name), m_size(size) {
    // No O_EXCL: a block a crashed game left behind is opened again, as the plugin does.
    m_fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) throw std::runtime_error("cannot create shared memory " + m_name + ": " + std::strerror(errno));
    // A new object has length 0, so it is sized before mapping; one already this size keeps its
    // contents.
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        // Saved first, because close() and shm_unlink() can overwrite errno.
        const int err = errno;
        ::close(m_fd);
        ::shm_unlink(m_name.c_str());
        throw std::runtime_error("cannot size shared memory " + m_name + ": " + std::strerror(err));
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (map == MAP_FAILED) {
        const int err = errno;
        ::close(m_fd);
        ::shm_unlink(m_name.c_str());
        throw std::runtime_error("cannot map shared memory " + m_name + ": " + std::strerror(err));
    }
    m_data = static_cast<unsigned char*>(map);
}

SharedBlock::~SharedBlock() {
    ::munmap(m_data, m_size);
    ::close(m_fd);
}

// m_linked lets the name be removed only once, so a second call cannot take away a block created
// later under the same name.
void SharedBlock::unlink() {
    if (m_linked) ::shm_unlink(m_name.c_str());
    m_linked = false;
}

}  // namespace calvora::tools
