// The client end of a local stream socket (a Unix socket on Linux), for talking to other
// programs of the same user: connect by path, write everything, read with a deadline.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace calvora::platform {

class LocalSocket {
public:
    // A connected socket, or nothing when no socket listens at `path` (missing, not a socket,
    // a stale socket that refuses, a path too long for a socket address).
    static std::unique_ptr<LocalSocket> connect(const std::filesystem::path& path);
    ~LocalSocket();
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    // The peer runs as the same user as this process (checked by the kernel's credentials of
    // the peer, not by the socket file's owner).
    bool peer_is_same_user() const;

    // False when the peer is gone or did not take the bytes within `timeout_seconds`.
    bool write_all(std::string_view bytes, double timeout_seconds);

    enum class Read { done, timeout, closed };
    // Fills `out` with exactly `size` bytes; `timeout` when none arrived in time, `closed` when
    // the peer closed or failed (also after a part of the bytes came and the rest did not).
    Read read_exact(char* out, std::size_t size, double timeout_seconds);

private:
    explicit LocalSocket(int fd) : m_fd(fd) {}
    int m_fd;
};

}  // namespace calvora::platform
