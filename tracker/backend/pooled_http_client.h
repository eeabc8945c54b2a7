// The one HTTP client every backend exchange goes through: JSON requests with the tracker's
// identification and bearer token, a bounded time per attempt, retries with capped
// exponential back-off (slept through the injected clock) and a failure counter shared by
// every caller. It never throws: every outcome is a reply pair.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/backend_json.h"
#include "calvora/platform/clock.h"

namespace calvora::tracker::backend {

// The decoded reply (none when nothing usable was received) and the HTTP status
// (0 when no HTTP reply arrived).
struct Reply {
    std::optional<Json> json;
    int status = 0;

    bool ok() const { return status >= 200 && status <= 299; }
};

// What `request` sends. A JSON object or array goes as compact JSON text with \u escapes
// (members in the order built); bytes go as they are; text goes as UTF-8. Other JSON
// values (and none) send no body, which makes the request a GET.
class Payload {
public:
    Payload() = default;  // none
    Payload(Json value) : m_kind(Kind::json), m_json(std::move(value)) {}  // NOLINT: implicit on purpose
    static Payload bytes(std::string data) { return Payload(Kind::bytes, std::move(data)); }
    static Payload text(std::string utf8) { return Payload(Kind::text, std::move(utf8)); }

    // The body to send, or nullopt for a GET.
    std::optional<std::string> body() const;

private:
    enum class Kind { none, json, bytes, text };
    Payload(Kind k, std::string raw) : m_kind(k), m_raw(std::move(raw)) {}
    Kind m_kind = Kind::none;
    Json m_json;
    std::string m_raw;
};

// Uniform random number in [lo, hi]; injectable so tests can pin the jitter.
using Uniform = std::function<double(double lo, double hi)>;

// JSON text as the client sends it: compact, non-ASCII as \u escapes, order kept.
std::string encode_json_body(const Json& value);

class PooledHttpClient {
public:
    // Upper bound of a reply body that is read; a larger one counts as a failed attempt.
    static constexpr std::size_t MAX_BODY_BYTES = 16u * 1024u * 1024u;

    // The process-wide client (real clock, real randomness), created on first use.
    static PooledHttpClient& get_instance();

    // A client of its own: tests inject a fake clock (back-off sleeps go through it) and
    // a fixed jitter source.
    explicit PooledHttpClient(platform::Clock& clock, Uniform uniform = {});
    ~PooledHttpClient();
    PooledHttpClient(const PooledHttpClient&) = delete;
    PooledHttpClient& operator=(const PooledHttpClient&) = delete;

    // POST when the payload has a body, GET otherwise. `timeout` (seconds) bounds each
    // attempt; at most `max_retries` + 1 attempts.
    Reply request(const std::string& url, const Payload& payload = {},
                  const std::optional<std::string>& token = std::nullopt, double timeout = 5.0,
                  int max_retries = 2);

    // One GET, no Content-Type, no retries; any failure (an error status too) is (none, 0).
    // Leaves the error counter alone.
    Reply get_json(const std::string& url, const std::optional<std::string>& token = std::nullopt,
                   double timeout = 5.0);

    unsigned consecutive_errors() const { return _consecutive_errors.load(); }

    // Idle connections kept for reuse (keep-alive); for tests and diagnostics.
    std::size_t idle_connections() const;

private:
    struct Attempt;
    struct Handle;
    Attempt perform(const std::string& url, const std::optional<std::string>& body,
                    const std::optional<std::string>& token, double timeout, bool with_content_type);
    std::unique_ptr<Handle> take_handle();
    void give_back(std::unique_ptr<Handle> h);
    double backoff(double cap, double jitter_hi);

    platform::Clock& m_clock;
    Uniform m_uniform;
    std::atomic<unsigned> _consecutive_errors{0};
    mutable std::mutex m_pool_mutex;
    std::vector<std::unique_ptr<Handle>> m_pool;

    static std::mutex _lock;
    // Never destroyed: detached threads may still use it while the process exits.
    static PooledHttpClient* _instance;
};

}  // namespace calvora::tracker::backend
