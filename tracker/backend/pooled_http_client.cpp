/*
 * Carries out HTTP exchanges over libcurl and hands back decoded JSON with a status. Both request
 * and get_json go through perform, which borrows a curl handle from the pool or makes a new one,
 * runs one transfer without holding a lock, and gives the handle back with its connection still
 * usable. On top of that, request retries with growing pauses and keeps the error counter, while
 * get_json makes a single attempt. Threads share the pool, guarded by its mutex, and the atomic
 * counter; a handle belongs to one call at a time.
 */
#include "backend/pooled_http_client.h"

#include <cmath>
#include <mutex>
#include <random>

#include <curl/curl.h>

#include "calvora/shared/json_writers.h"
#include "calvora/shared/tracker_state.h"

namespace calvora::tracker::backend {

namespace {

// Kept in the pool at most; more concurrent callers get connections of their own.
constexpr std::size_t MAX_IDLE_HANDLES = 8;

// Clients may be constructed on several threads; call_once runs curl's global set-up a single time
// and makes the others wait until it is done.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

double default_uniform(double lo, double hi) {
    // One generator per thread, so drawing jitter needs no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

struct BodySink {
    std::string data;
    bool too_large = false;
};

size_t write_body(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * nmemb;
    // Curl delivers a body in pieces, so the test adds the new piece to what is already held,
    // before appending. A body of exactly MAX_BODY_BYTES still passes.
    if (sink->data.size() + n > PooledHttpClient::MAX_BODY_BYTES) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->data.append(ptr, n);
    return n;
}

// Parses a reply body; nullopt when it is not valid UTF-8 JSON. An empty body is an empty record.
std::optional<Json> parse_body(const std::string& body) {
    if (body.empty()) return Json::object();
    Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Rate limiting and gateway or availability errors may pass by themselves. Other error statuses,
// 500 included, are final for request.
bool retryable_status(int status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

std::string encode_json_body(const Json& value) { return shared::to_compact_json(value); }

std::optional<std::string> Payload::body() const {
    switch (m_kind) {
        case Kind::json:
            if (m_json.is_object() || m_json.is_array()) return encode_json_body(m_json);
            return std::nullopt;
        // Even an empty text is a body here, so it goes out as a POST of length zero and not as a
        // GET.
        case Kind::bytes:
        case Kind::text:
            return m_raw;
        case Kind::none:
            break;
    }
    return std::nullopt;
}

// Owns one curl handle; a copy would clean it up twice. `curl` is null when curl_easy_init fails,
// which perform and give_back both check.
struct PooledHttpClient::Handle {
    CURL* curl = nullptr;
    Handle() : curl(curl_easy_init()) {}
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

struct PooledHttpClient::Attempt {
    bool received = false;  // a final HTTP status arrived with its whole body
    int status = 0;
    std::string body;
};

std::mutex PooledHttpClient::_lock;
PooledHttpClient* PooledHttpClient::_instance = nullptr;

PooledHttpClient& PooledHttpClient::get_instance() {
    std::lock_guard lock(_lock);
    if (!_instance) _instance = new PooledHttpClient(platform::SystemClock::instance());
    return *_instance;
}

PooledHttpClient::PooledHttpClient(platform::Clock& clock, Uniform uniform)
    : m_clock(clock), m_uniform(uniform ? std::move(uniform) : Uniform(default_uniform)) {
    // Has to come before the first curl_easy_init; handles are created in take_handle, which needs
    // a constructed client.
    global_init_once();
}

// Defined here because destroying the pool needs the complete Handle type, which the header only
// declares.
PooledHttpClient::~PooledHttpClient() = default;

std::size_t PooledHttpClient::idle_connections() const {
    std::lock_guard lock(m_pool_mutex);
    return m_pool.size();
}

std::unique_ptr<PooledHttpClient::Handle> PooledHttpClient::take_handle() {
    {
        std::lock_guard lock(m_pool_mutex);
        if (!m_pool.empty()) {
            // Takes the handle returned last, whose connection has been idle for the shortest
            // time.
            auto h = std::move(m_pool.back());
            m_pool.pop_back();
            return h;
        }
    }
    return std::make_unique<Handle>();
}

void PooledHttpClient::give_back(std::unique_ptr<Handle> h) {
    if (!h || !h->curl) return;
    std::lock_guard lock(m_pool_mutex);
    // With a full pool the handle is destroyed and its connections close. After ten simultaneous
    // calls from an empty pool, eight handles stay and two go.
    if (m_pool.size() < MAX_IDLE_HANDLES) m_pool.push_back(std::move(h));
}

PooledHttpClient::Attempt PooledHttpClient::perform(const std::string& url,
                                                    const std::optional<std::string>& body,
                                                    const std::optional<std::string>& token,
                                                    double timeout, bool with_content_type) {
    Attempt result;
    auto handle = take_handle();
    CURL* c = handle->curl;
    if (!c) return result;
    // Reset keeps the handle's live connections, so the next call reuses them.
    curl_easy_reset(c);

    // Curl keeps a pointer to this list instead of copying it, so it is freed only after the
    // transfer, once the handle has let go of it.
    curl_slist* headers = nullptr;
    if (with_content_type) headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string agent = std::string("User-Agent: CalvoraTracker/") + shared::CURRENT_VERSION;
    headers = curl_slist_append(headers, agent.c_str());
    headers = curl_slist_append(headers, "Connection: keep-alive");
    headers = curl_slist_append(headers, "Accept: application/json");
    std::string auth;
    if (token && !token->empty()) {
        auth = "Authorization: Bearer " + *token;
        headers = curl_slist_append(headers, auth.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    BodySink sink;
    // Curl reads 0 as no time limit, hence the floor of 1 ms: 0.0004 s rounds to 0 and becomes 1,
    // while 5.0 s gives 5000.
    const long timeout_ms = std::max(1L, static_cast<long>(std::lround(timeout * 1000.0)));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: the token must never travel to another host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets a body contain zero bytes. Curl does not copy the data, so `body`
        // must stay alive until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // Error statuses such as 404 arrive here too, with their body. A timeout, a lost connection or
    // an oversized body leaves `received` false.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        result.received = status > 0;
        result.status = static_cast<int>(status);
        result.body = std::move(sink.data);
    }
    // Drop references to this call's buffers before the handle goes back to the pool.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(headers);
    // The token text in `auth` dies with this frame; wipe it first.
    std::fill(auth.begin(), auth.end(), '\0');
    give_back(std::move(handle));
    return result;
}

double PooledHttpClient::backoff(double cap, double jitter_hi) {
    const unsigned errors = ++_consecutive_errors;
    // The counter is shared, so failures of other callers lengthen this pause as well. The first
    // failure gives 1.5 s plus jitter; with a cap of 12 the seventh, at about 17.1 s, is cut to
    // 12.
    return std::min(cap, std::pow(1.5, static_cast<double>(errors)) + m_uniform(0.1, jitter_hi));
}

Reply PooledHttpClient::request(const std::string& url, const Payload& payload,
                                const std::optional<std::string>& token, double timeout,
                                int max_retries) {
    try {
        const std::optional<std::string> body = payload.body();
        const int attempts = std::max(0, max_retries) + 1;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            const bool last = attempt + 1 == attempts;
            Attempt a = perform(url, body, token, timeout, /*with_content_type=*/true);
            if (a.received && a.status >= 200 && a.status <= 299) {
                _consecutive_errors.store(0);
                if (auto parsed = parse_body(a.body)) return Reply{std::move(parsed), a.status};
                // A success whose body is not JSON is a failed attempt like a lost connection
                // (the counter just reset becomes 1).
            } else if (a.received) {
                Json reply = parse_body(a.body).value_or(Json::object());
                // A final error status leaves the counter as it is, neither raised nor reset.
                if (!retryable_status(a.status)) return Reply{std::move(reply), a.status};
                // Called before the test for the last attempt because it also counts the failure.
                // Three 503 replies from a counter of 0 leave it at 3, with pauses of 1.6 to 1.9 s
                // and 2.35 to 2.65 s between them.
                const double pause = backoff(12.0, 0.4);
                if (last) return Reply{std::move(reply), a.status};
                m_clock.sleep(pause);
                continue;
            }
            const double pause = backoff(8.0, 0.3);
            // Ends in (none, 0), even when the last attempt was a 200 whose body did not parse.
            if (last) break;
            m_clock.sleep(pause);
        }
    } catch (...) {
        // Nothing leaves the client (allocation failure and the like).
    }
    return Reply{std::nullopt, 0};
}

Reply PooledHttpClient::get_json(const std::string& url, const std::optional<std::string>& token,
                                 double timeout) {
    try {
        Attempt a = perform(url, std::nullopt, token, timeout, /*with_content_type=*/false);
        if (a.received && a.status >= 200 && a.status <= 299) {
            // An empty 2xx body gives an empty object, so callers see a set `json` although no
            // content was sent.
            if (auto parsed = parse_body(a.body)) return Reply{std::move(parsed), a.status};
        }
    } catch (...) {
    }
    return Reply{std::nullopt, 0};
}

}  // namespace calvora::tracker::backend
