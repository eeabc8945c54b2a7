// Reading one request from bytes as they arrive, with no socket: the head is parsed whole and
// checked for framing that could be read two ways (RFC 9112) before any body byte is taken, so
// the caller can judge and refuse a request on its head alone. The body grows with the bytes
// received, never from what a header announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "calvora/companion/http_message.h"

namespace calvora::companion {

inline constexpr std::size_t MAX_REQUEST_HEAD = 64 * 1024;
inline constexpr std::size_t MAX_REQUEST_BODY = 16u * 1024 * 1024;

struct ReaderLimits {
    std::size_t max_head = MAX_REQUEST_HEAD;  // request line and headers (over it: 431)
    std::size_t max_body = MAX_REQUEST_BODY;  // after any chunked decoding (over it: 413)
};

class RequestReader {
public:
    enum class Stage {
        head,     // the head has not all arrived
        body,     // head read and checked; body bytes may follow
        done,     // the whole request is read
        refused,  // refusal() is the status that answers it
    };

    explicit RequestReader(ReaderLimits limits = {});
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Takes what it can of `bytes` and returns how many it took; the rest must be offered again
    // with more bytes after it. Stops at the end of the head (stage body, nothing of the body
    // taken yet) and at the end of the request.
    std::size_t feed(std::string_view bytes);
    // The peer sends no more: a request cut short is refused (400); nothing at all stays head.
    void end_of_input();

    Stage stage() const { return m_stage; }
    int refusal() const { return m_refusal; }
    bool got_bytes() const { return m_got_bytes; }
    // Method, target, path and headers once the head is read; the body once done.
    const HttpRequest& request() const { return m_request; }
    HttpRequest take_request() { return std::move(m_request); }
    // What the head announces: a length, or none for a chunked body.
    std::optional<std::uint64_t> announced_length() const { return m_length; }
    bool chunked() const { return m_chunked; }
    bool has_body() const { return m_chunked || m_length.value_or(0) > 0; }
    bool expects_continue() const;
    // Body bytes taken so far (after chunked decoding).
    std::size_t body_received() const;

private:
    class Parser;
    void refuse(int status);
    void take_head();

    ReaderLimits m_limits;
    std::unique_ptr<Parser> m_parser;
    HttpRequest m_request;
    Stage m_stage = Stage::head;
    int m_refusal = 0;
    bool m_got_bytes = false;
    std::size_t m_head_bytes = 0;
    bool m_chunked = false;
    std::optional<std::uint64_t> m_length;
};

}  // namespace calvora::companion
