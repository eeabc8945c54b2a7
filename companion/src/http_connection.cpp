// One request per connection, read with our own limits (see http_connection.h). Reads come
// from a buffer and wait only when nothing has arrived yet; an answer leaves in one send, so a
// small answer crosses loopback as one segment.
#include "calvora/companion/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace calvora::companion {

namespace {

bool equal_nocase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim_ows(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Returns -1 for anything that is not a hex digit, which callers test before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A broken escape such as "%zz",
// or a "%4" cut off at the end, is kept as it stands.
std::string percent_decode_path(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2])));
            i += 2;
        } else {
            out.push_back(path[i]);
        }
    }
    return out;
}

// Decimal digits only, as the header grammar has it; nullopt for anything else.
std::optional<unsigned long long> parse_length(const std::string& text) {
    const std::string v = trim_ows(text);
    // Nineteen digits always fit in 64 bits, so no length that gets past this can overflow.
    if (v.empty() || v.size() > 19) return std::nullopt;
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Parsing must end at the last character, otherwise "12a" would be taken as 12.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

}  // namespace

// The first match wins when a header is repeated. The pointer leads into the list and holds only
// while the list is unchanged.
const std::string* find_header(const HeaderList& headers, const std::string& name) {
    for (const auto& [k, v] : headers) {
        if (equal_nocase(k, name)) return &v;
    }
    return nullptr;
}

const char* status_text(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// Waits up to wait_ms, starting over when a signal interrupts. An error or hang-up on the socket
// also counts as ready; the recv or send that follows reports it.
bool HttpConnection::wait_for(short events) const {
    pollfd p{m_fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, m_limits.wait_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Adds at least one byte to the buffer or returns false when the peer closed, failed or stayed
// silent too long. It moves the unread bytes to the front, so a position in m_in found before the
// call is no longer valid.
bool HttpConnection::fill() {
    if (m_pos > 0) {  // what was taken is not kept: a large body is not held twice
        m_in.erase(0, m_pos);
        m_pos = 0;
    }
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            m_in.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(POLLIN)) return false;
    }
}

// Accepts "\r\n" and a bare "\n"; the limit counts the "\r" but not the "\n". On failure the
// unread bytes stay in the buffer, and read_request uses them to choose its refusal.
std::optional<std::string> HttpConnection::read_line(std::size_t max) {
    for (;;) {
        // Searched again from m_pos on each round, because fill may have moved the data.
        const auto eol = m_in.find('\n', m_pos);
        if (eol != std::string::npos) {
            if (eol - m_pos > max) return std::nullopt;
            std::string line = m_in.substr(m_pos, eol - m_pos);
            m_pos = eol + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (m_in.size() - m_pos > max || !fill()) return std::nullopt;
    }
}

// Appends to out, taking buffered bytes first. When it fails, out may already hold a part of the
// data.
bool HttpConnection::read_exact(std::size_t n, std::string& out) {
    while (n > 0) {
        if (m_pos == m_in.size() && !fill()) return false;
        const std::size_t take = std::min(n, m_in.size() - m_pos);
        out.append(m_in, m_pos, take);
        m_pos += take;
        n -= take;
    }
    return true;
}

// Consumes bytes as read_exact does but keeps none, and gives up quietly if the peer stops.
void HttpConnection::skip(std::size_t n) {
    while (n > 0) {
        if (m_pos == m_in.size() && !fill()) return;
        const std::size_t take = std::min(n, m_in.size() - m_pos);
        m_pos += take;
        n -= take;
    }
}

// Returns 0 when the body is complete, else the status to refuse with. For example "5;x=1",
// "hello", "0" and an empty line give the body "hello"; what follows the semicolon is ignored.
int HttpConnection::read_chunked(std::string& out) {
    for (;;) {
        const auto line = read_line(1024);
        if (!line) return 400;
        const std::string size_text = trim_ows(line->substr(0, line->find(';')));
        unsigned long long size = 0;
        const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) return 400;
        if (size == 0) break;
        // Compares with the room left, since adding a huge chunk size to out.size() could wrap.
        // The caller passes an empty out and this check keeps it within max_body, so the
        // subtraction cannot wrap either. With a limit of 100 and 90 held, a chunk of 11 is
        // refused.
        if (size > m_limits.max_body - out.size()) return 413;
        if (!read_exact(static_cast<std::size_t>(size), out)) return 400;
        // The line break after the chunk's data must come at once; any other byte means the stated
        // size was wrong.
        const auto crlf = read_line(2);
        if (!crlf || !crlf->empty()) return 400;
    }
    for (std::size_t total = 0;;) {  // trailer fields, ignored
        const auto line = read_line(m_limits.max_head);
        if (!line) return 400;
        if (line->empty()) return 0;
        total += line->size();
        if (total > m_limits.max_head) return 431;
    }
}

// Ends in one of three ways: a request, a refusal status to answer with, or neither when the peer
// left without a word or could not be sent the interim answer.
ReadOutcome HttpConnection::read_request() {
    ReadOutcome out;
    std::size_t head_size = 0;
    const auto first = read_line(m_limits.max_head);
    if (!first) {
        // Nothing at all is a peer that left; a part of a line is a request too long or cut.
        if (m_in.size() > m_pos) out.refusal = m_in.size() - m_pos > m_limits.max_head ? 431 : 400;
        return out;
    }
    head_size += first->size();
    const auto sp1 = first->find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : first->find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so "GET /a b HTTP/1.1" is a 400.
    if (sp2 == std::string::npos || first->find(' ', sp2 + 1) != std::string::npos) {
        out.refusal = 400;
        return out;
    }
    HttpRequest req;
    req.method = first->substr(0, sp1);
    req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = first->substr(sp2 + 1);
    // Only targets that are a path are taken; a full URL or "*" gets a 400.
    if (req.method.empty() || req.target.empty() || req.target[0] != '/') {
        out.refusal = 400;
        return out;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // "HTTP/2.0" is a version not served, 505; text that does not begin with "HTTP/" is
        // malformed, 400.
        out.refusal = version.rfind("HTTP/", 0) == 0 ? 505 : 400;
        return out;
    }
    for (;;) {
        const auto line = read_line(m_limits.max_head);
        if (!line) {
            out.refusal = m_in.size() - m_pos > m_limits.max_head ? 431 : 400;
            return out;
        }
        if (line->empty()) break;
        // read_line bounds a single line; this sum bounds all of them together, with 2 added for
        // each header's line ending.
        head_size += line->size() + 2;
        if (head_size > m_limits.max_head) {
            out.refusal = 431;
            return out;
        }
        const auto colon = line->find(':');
        // A leading blank marks a folded continuation of the header before it, which is refused
        // and not joined.
        if (colon == std::string::npos || colon == 0 || (*line)[0] == ' ' || (*line)[0] == '\t') {
            out.refusal = 400;
            return out;
        }
        req.headers.emplace_back(line->substr(0, colon), trim_ows(line->substr(colon + 1)));
    }
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?c" gives "/a?b". Without a query q is npos and substr takes the whole target.
    const auto q = req.target.find('?');
    req.path = percent_decode_path(req.target.substr(0, q));

    const std::string* te = find_header(req.headers, "Transfer-Encoding");
    const std::string* cl = find_header(req.headers, "Content-Length");
    // Only plain "chunked" can be read; a list such as "gzip, chunked" gets a 501.
    const bool chunked = te && equal_nocase(trim_ows(*te), "chunked");
    if (te && !chunked) {
        out.refusal = 501;
        return out;
    }
    unsigned long long length = 0;  // no Content-Length and no chunks: no body, answered at once
    // With chunks Content-Length is not looked at: length stays 0 and read_chunked applies the
    // size limit itself.
    if (cl && !chunked) {
        const auto n = parse_length(*cl);
        if (!n) {
            out.refusal = 400;
            return out;
        }
        length = *n;
        if (length > m_limits.max_body) {
            // Read away a body of sane size first, so the client is not cut off in the middle of
            // sending it and sees the answer (one that waits for "100 Continue" sends nothing).
            const std::string* expect = find_header(req.headers, "Expect");
            // With a limit of 1000, a body of 4000 is read away first and one of 4001 is refused
            // at once.
            if (length <= 4ull * m_limits.max_body && !expect) skip(static_cast<std::size_t>(length));
            out.refusal = 413;
            return out;
        }
    }
    const std::string* expect = find_header(req.headers, "Expect");
    // Sent only when a body is due, and before the first read of it, because such a client holds
    // the body back until it sees this line.
    if (expect && equal_nocase(*expect, "100-continue") && (chunked || length > 0)) {
        static const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!send_all(interim, sizeof interim - 1)) return out;
    }
    if (chunked) {
        if (const int refusal = read_chunked(req.body)) {
            out.refusal = refusal;
            return out;
        }
    } else if (length > 0) {
        // The length has passed the max_body check by now, so a peer cannot make this reserve more
        // than that.
        req.body.reserve(static_cast<std::size_t>(length));
        if (!read_exact(static_cast<std::size_t>(length), req.body)) {
            out.refusal = 400;  // the peer stopped short; it is probably gone, but say so
            return out;
        }
    }
    out.request = std::move(req);
    return out;
}

// One send may take only part of the data, so it goes on from where the last one stopped.
// MSG_NOSIGNAL turns a peer that is gone into an error return; otherwise SIGPIPE would by default
// end the process.
bool HttpConnection::send_all(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(m_fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_for(POLLOUT)) return false;
    }
    return true;
}

// For head_only the Content-Length still gives the size of the body that is left out, as HTTP
// allows for HEAD.
bool HttpConnection::write_response(const HttpResponse& res, bool head_only) {
    std::string out;
    out.reserve(256 + (head_only ? 0 : res.body.size()));
    out += "HTTP/1.1 " + std::to_string(res.status) + " " + status_text(res.status) + "\r\n";
    if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) out += res.body;
    return send_all(out.data(), out.size());
}

// Call it after the answer is sent, as it shuts down the sending side. Closing with unread input
// makes TCP reset the connection, which can destroy an answer the peer has not read yet. So input
// is read away until the peer closes, 200 ms pass in silence, or the total reaches max_body.
void HttpConnection::drain_before_close() {
    char buf[16384];
    ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;  // nothing unread: a plain close is clean
    ::shutdown(m_fd, SHUT_WR);
    std::size_t total = static_cast<std::size_t>(n);
    pollfd p{m_fd, POLLIN, 0};
    while (total < m_limits.max_body && ::poll(&p, 1, 200) > 0) {
        n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace calvora::companion
