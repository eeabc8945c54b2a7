// Named single-instance lock (flock on a file in the private runtime folder).
#pragma once

#include <memory>
#include <string>

namespace calvora::platform {

enum class LockResult { acquired, already_exists, failed };

class SingleInstanceLock {
public:
    // `name` may carry a Windows-style namespace ("Local\\...") which is dropped.
    // The lock is held until the object is destroyed or the process ends.
    static std::unique_ptr<SingleInstanceLock> acquire(const std::string& name, LockResult& result);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace calvora::platform
