// Named single-instance lock: flock on "<name>.lock" in the private temporary folder.
// The kernel drops the lock when the holder dies, so a crashed instance never blocks a start.
#include "calvora/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "calvora/platform/folders.h"

namespace calvora::platform {

namespace {

// "Local\\Calvora_Tracker_SingleInstance" -> "Calvora_Tracker_SingleInstance.lock"; anything that
// could leave the folder becomes '_'.
std::string lock_file_name(const std::string& name) {
    const auto cut = name.find_last_of('\\');
    std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    for (char& c : base) {
        if (c == '/' || c == '\0') c = '_';
    }
    if (base.empty() || base == "." || base == "..") base = "_" + base;
    return base + ".lock";
}

}  // namespace

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& name, LockResult& result) {
    result = LockResult::failed;
    const auto dir = temp_dir();
    if (!dir) return nullptr;
    const auto path = *dir / lock_file_name(name);
    // O_CLOEXEC: a program we start must not inherit (and so keep holding) our lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        result = errno == EWOULDBLOCK ? LockResult::already_exists : LockResult::failed;
        ::close(fd);
        return nullptr;
    }
    result = LockResult::acquired;
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

SingleInstanceLock::~SingleInstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace calvora::platform
