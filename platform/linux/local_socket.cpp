// Unix stream sockets: non-blocking writes and reads bounded by poll().
#include "calvora/platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace calvora::platform {

namespace {

using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

steady::time_point deadline_after(double seconds) {
    return steady::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Waits for `events` on fd until the deadline; false on timeout or a poll failure.
bool wait_for(int fd, short events, steady::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;  // an error or hang-up shows in the next read or write
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::unique_ptr<LocalSocket> LocalSocket::connect(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.empty() || p.size() >= sizeof(addr.sun_path)) return nullptr;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // A local connect completes or fails at once; EAGAIN means a full backlog: not accepting.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<LocalSocket>(new LocalSocket(fd));
}

LocalSocket::~LocalSocket() { ::close(m_fd); }

bool LocalSocket::peer_is_same_user() const {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) return false;
    return cred.uid == ::geteuid();
}

bool LocalSocket::write_all(std::string_view bytes, double timeout_seconds) {
    const auto deadline = deadline_after(timeout_seconds);
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(m_fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

LocalSocket::Read LocalSocket::read_exact(char* out, std::size_t size, double timeout_seconds) {
    const auto deadline = deadline_after(timeout_seconds);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(m_fd, out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return Read::closed;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(m_fd, POLLIN, deadline)) return got == 0 ? Read::timeout : Read::closed;
        } else {
            return Read::closed;
        }
    }
    return Read::done;
}

}  // namespace calvora::platform
