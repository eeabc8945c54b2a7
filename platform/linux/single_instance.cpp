// Named single-instance lock: flock on "<name>.lock" in the private temporary folder, with the
// holder's identity as the file's content. The kernel drops the lock when the holder dies, so a
// crashed instance never blocks a start.
#include "calvora/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

std::optional<std::filesystem::path> lock_path(const std::string& name) {
    const auto dir = temp_dir();
    if (!dir) return std::nullopt;
    return *dir / lock_file_name(name);
}

// Replaces the file's content with this process's identity. A failure leaves no record, which
// readers take as a holder they cannot name.
void record_holder(int fd) {
    const auto self = process_identity(::getpid());
    if (!self || ::ftruncate(fd, 0) != 0) return;
    const std::string text = format_identity(*self) + "\n";
    (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& name, LockResult& result) {
    result = LockResult::failed;
    const auto path = lock_path(name);
    if (!path) return nullptr;
    // O_CLOEXEC: a program we start must not inherit (and so keep holding) our lock.
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
    record_holder(fd);
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

std::optional<ProcessIdentity> SingleInstanceLock::recorded_holder(const std::string& name) {
    const auto path = lock_path(name);
    if (!path) return std::nullopt;
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[64];
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    return parse_identity(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::unique_ptr<ProcessHandle> SingleInstanceLock::open_holder(const std::string& name, const std::string& program) {
    const auto holder = recorded_holder(name);
    return holder ? ProcessHandle::open(*holder, program) : nullptr;
}

SingleInstanceLock::~SingleInstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace calvora::platform
