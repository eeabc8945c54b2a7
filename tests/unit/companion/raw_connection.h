// A raw loopback connection to the page server, for what an HTTP client library never does:
// requests in pieces, lies in the head, a peer that stops reading or sending.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace calvora::companion::test_support {

struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port, int receive_buffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        timeval tv{3, 0};  // no read waits longer
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    RawConnection(RawConnection&& o) noexcept : fd(o.fd) { o.fd = -1; }

    void send_text(const std::string& t) const {
        ASSERT_EQ(::send(fd, t.data(), t.size(), MSG_NOSIGNAL), static_cast<ssize_t>(t.size()));
    }
    // False once the server has closed or reset the connection.
    bool try_send(const std::string& t) const { return ::send(fd, t.data(), t.size(), MSG_NOSIGNAL) > 0; }
    // Reads until `until` has arrived, the peer closes, or 3 s pass without data.
    std::string read_until(const std::string& until = {}) const {
        std::string got;
        char buf[65536];
        while (until.empty() || got.find(until) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the server closed the connection (end of stream or reset) within `within`.
    bool closed_within(std::chrono::milliseconds within) const {
        timeval tv{static_cast<time_t>(within.count() / 1000), static_cast<suseconds_t>(within.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        }
        return false;
    }
};

}  // namespace calvora::companion::test_support
