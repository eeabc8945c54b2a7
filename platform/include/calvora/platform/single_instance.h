// Named single-instance lock (flock on a file in the private runtime folder). The holder writes
// its identity (pid and start time) into the lock file, so that others can find the very
// process that holds it, and only one that runs for this user from this runtime folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "calvora/platform/processes.h"

namespace calvora::platform {

enum class LockResult { acquired, already_exists, failed };

class SingleInstanceLock {
public:
    // `name` may carry a Windows-style namespace ("Local\\...") which is dropped.
    // The lock is held until the object is destroyed or the process ends.
    static std::unique_ptr<SingleInstanceLock> acquire(const std::string& name, LockResult& result);
    // The identity the holder of `name` wrote; nullopt when there is none (yet) or it cannot be read.
    static std::optional<ProcessIdentity> recorded_holder(const std::string& name);
    // The recorded holder of `name`, held, while it is still that process and runs `program`.
    static std::unique_ptr<ProcessHandle> open_holder(const std::string& name, const std::string& program);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace calvora::platform
