// Reading one request from a connection and writing its answer. Our own reader, so that the
// limits are ours: a missing Content-Length is an empty body, every body type may use the whole
// cap, and nothing waits for bytes a request never announced.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "calvora/companion/http_message.h"

namespace calvora::companion {

struct ConnectionLimits {
    std::size_t max_head = 64 * 1024;          // request line and headers
    std::size_t max_body = 16u * 1024 * 1024;  // after any chunked decoding
    int wait_ms = 5000;                        // for each wait on the peer
};

// A request, or the status that answers a request that cannot be read (400, 408, 413, 431,
// 501, 505); neither when the peer left before sending a whole request.
struct ReadOutcome {
    std::optional<HttpRequest> request;
    int refusal = 0;
};

class HttpConnection {
public:
    HttpConnection(int fd, ConnectionLimits limits) : m_fd(fd), m_limits(limits) {}

    ReadOutcome read_request();
    // Writes the whole answer in one piece; HEAD answers carry the headers only.
    bool write_response(const HttpResponse& res, bool head_only);
    // Before closing: reads away what the peer still sends (briefly), so that the close does
    // not reset the connection under an answer the peer has not read yet.
    void drain_before_close();

private:
    bool wait_for(short events) const;  // up to wait_ms
    bool fill();  // more bytes into m_in; false when the peer left or went quiet
    bool send_all(const char* data, std::size_t size);
    std::optional<std::string> read_line(std::size_t max);
    bool read_exact(std::size_t n, std::string& out);
    void skip(std::size_t n);
    int read_chunked(std::string& out);  // 0 or the refusal status

    int m_fd;
    ConnectionLimits m_limits;
    std::string m_in;
    std::size_t m_pos = 0;
};

const char* status_text(int status);

}  // namespace calvora::companion
