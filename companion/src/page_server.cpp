#include "calvora/companion/page_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "calvora/companion/static_files.h"
#include "calvora/companion/text_utils.h"
#include "calvora/shared/atomic_file.h"

namespace calvora::companion {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t MAX_STATIC_FILE = 64u * 1024 * 1024;
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// Every connection gets a thread of its own at once, so a slow assistant or recognition call
// never holds up another request. Threads that finished a connection wait a while for the next
// one instead of ending, which spares a thread start per request; idle ones end after 10 s.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(fn));
        if (m_idle >= m_tasks.size()) {
            m_cv.notify_one();
            return;
        }
        reap_locked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_threads.push_back({std::thread([this, done] {
                                 work();
                                 done->store(true);
                             }),
                             done});
    }
    void shutdown() override {
        std::list<Worker> all;
        {
            std::lock_guard lock(m_mutex);
            m_shutdown = true;
            all.swap(m_threads);
        }
        m_cv.notify_all();
        for (auto& w : all) w.thread.join();
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void work() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_tasks.empty()) {
                ++m_idle;
                const bool woke = m_cv.wait_for(lock, std::chrono::seconds(10),
                                                [this] { return m_shutdown || !m_tasks.empty(); });
                --m_idle;
                if (!woke || m_tasks.empty()) return;  // idle too long, or shutting down
            }
            auto fn = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }
    void reap_locked() {
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_idle = 0;
    bool m_shutdown = false;
    std::list<Worker> m_threads;
};

// One connection's stream, with fewer system calls than the library's own (which waits for
// readiness before every read and write): reads come from a 4 KiB buffer (the request line is
// read byte by byte) and wait only when nothing has arrived yet; writes are gathered and leave
// in one send, so a small answer crosses loopback as one segment. Gathered output is sent
// before any wait for input (an interim "100 Continue" must reach the client first) and at
// the end. Waits time out after 5 s, like the library's.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, int local_port) : m_sock(sock), m_local_port(local_port) {}

    bool is_readable() const override { return m_pos < m_len || (flush() && wait(POLLIN)); }
    bool is_writable() const override { return !m_failed; }

    ssize_t read(char* ptr, size_t size) override {
        if (!flush()) return -1;
        if (m_pos == m_len) {
            if (size >= sizeof m_in) return receive(ptr, size);
            const ssize_t n = receive(m_in, sizeof m_in);
            if (n <= 0) return n;
            m_pos = 0;
            m_len = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, m_len - m_pos);
        std::memcpy(ptr, m_in + m_pos, n);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (m_failed) return -1;
        if (m_out.size() + size > MAX_GATHERED) {
            if (!flush()) return -1;
            if (size > MAX_GATHERED) return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
        }
        m_out.append(ptr, size);
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        if (::getpeername(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = text;
        port = ntohs(in->sin_port);
    }
    // The server listens on 127.0.0.1 only.
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = m_local_port;
    }
    socket_t socket() const override { return m_sock; }

    bool flush() const {
        if (m_failed) return false;
        if (m_out.empty()) return true;
        const bool ok = send_all(m_out.data(), m_out.size());
        m_out.clear();
        return ok;
    }

private:
    static constexpr std::size_t MAX_GATHERED = 64 * 1024;
    static constexpr int WAIT_MS = 5000;

    bool wait(short events) const {
        pollfd p{m_sock, events, 0};
        for (;;) {
            const int n = ::poll(&p, 1, WAIT_MS);
            if (n < 0 && errno == EINTR) continue;
            return n > 0;
        }
    }
    ssize_t receive(char* buf, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(m_sock, buf, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
            return -1;
        }
    }
    bool send_all(const char* data, std::size_t size) const {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(m_sock, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) continue;
            m_failed = true;
            return false;
        }
        return true;
    }

    socket_t m_sock;
    int m_local_port;
    char m_in[4096];
    std::size_t m_pos = 0, m_len = 0;
    mutable std::string m_out;
    mutable bool m_failed = false;
};

// The library's server with its connection handling replaced by ConnectionStream: one request
// per connection, then shut down and closed, as before.
class ConnectionServer final : public httplib::Server {
public:
    int local_port = 0;

private:
    bool process_and_close_socket(socket_t sock) override {
        bool ok = false;
        {
            ConnectionStream stream(sock, local_port);
            bool closed = false;
            ok = process_request(stream, true, closed, nullptr);
            ok = stream.flush() && ok;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Python's float(): blanks around, an optional sign, decimal or exponent forms, inf and nan.
std::optional<double> parse_python_float(const std::string& text) {
    std::string s = strip_blanks(text);
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    if (s.empty() || s[0] == '+') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Python's int() truth: nullopt when not a whole number, else whether it is non-zero.
std::optional<bool> parse_python_int_nonzero(const std::string& text) {
    std::string s = strip_blanks(text);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.erase(0, 1);
    if (s.empty()) return std::nullopt;
    bool nonzero = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
        if (c < '0' || c > '9') return std::nullopt;
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

std::optional<std::string> param(const httplib::Request& req, const char* key) {
    return first_query_value(parse_query(req.target), key);
}
std::string first_param(const httplib::Request& req, const char* key) { return param(req, key).value_or(""); }

}  // namespace

struct PageServer::Impl {
    PageServer& self;

    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(self.m_port); }

    // Only our own origins may read answers; DNS rebinding and other pages are turned away.
    bool host_allowed(const httplib::Request& req) const {
        const std::string host = req.get_header_value("Host");
        const std::string port = std::to_string(self.m_port);
        return host == "127.0.0.1:" + port || host == "localhost:" + port;
    }
    bool is_own_origin(const std::string& origin) const {
        const std::string port = std::to_string(self.m_port);
        return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
    }
    bool foreign_caller(const httplib::Request& req) const {
        if (req.has_header("Origin") && !is_own_origin(req.get_header_value("Origin"))) return true;
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        return !site.empty() && site != "same-origin" && site != "none";
    }
    std::string allow_origin(const httplib::Request& req) const {
        const std::string origin = req.get_header_value("Origin");
        return is_own_origin(origin) ? origin : own_origin();
    }

    void finish(const httplib::Request& req, httplib::Response& res) const {
        res.set_header("Cache-Control", "no-store, must-revalidate");
        if (!res.has_header("Access-Control-Allow-Origin")) {
            res.set_header("Access-Control-Allow-Origin", allow_origin(req));
        }
        res.set_header("Vary", "Origin");
    }

    void json_answer(const httplib::Request& req, httplib::Response& res, const ordered_json& body,
                     bool ensure_ascii) const {
        res.status = 200;
        res.set_content(compact_json(body, ensure_ascii), JSON_TYPE);
        res.set_header("Access-Control-Allow-Origin", allow_origin(req));
    }

    void on_get(const httplib::Request& req, httplib::Response& res) {
        const std::string& t = req.target;
        if (req.method == "HEAD") serve_static(req, res);
        else if (starts_with(t, "/api/tts")) tts(req, res);
        else if (starts_with(t, "/api/volume")) volume(req, res);
        else if (starts_with(t, "/api/telemetry")) telemetry(req, res);
        else if (starts_with(t, "/api/siri")) siri_get(req, res);
        else serve_static(req, res);
    }

    void on_post(const httplib::Request& req, httplib::Response& res) {
        const std::string& t = req.target;
        if (starts_with(t, "/api/stt")) stt(req, res);
        else if (starts_with(t, "/api/siri")) siri_post(req, res);
        else res.status = 501;
    }

    void on_options(const httplib::Request& req, httplib::Response& res) {
        res.status = 200;
        res.set_header("Access-Control-Allow-Origin", allow_origin(req));
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Content-Type");
    }

    void tts(const httplib::Request& req, httplib::Response& res) {
        if (strip_blanks(first_param(req, "text")).empty()) {
            res.status = 400;
            return;
        }
        try {
            const std::string cleaned = clean_tts_text(first_param(req, "text"));
            std::string audio;
            if (auto cached = self.m_cache.find(cleaned)) {
                audio = std::move(*cached);
            } else {
                if (!self.m_services.fetch_tts) throw std::runtime_error("no speech service");
                audio = self.m_services.fetch_tts(cleaned);
                self.m_cache.store(cleaned, audio);
            }
            res.status = 200;
            res.set_content(std::move(audio), "audio/mpeg");
            res.set_header("Access-Control-Allow-Origin", allow_origin(req));
            res.set_header("Cache-Control", "public, max-age=86400");
        } catch (const std::exception&) {
            res = httplib::Response();
            res.status = 500;
        }
    }

    void volume(const httplib::Request& req, httplib::Response& res) {
        const auto level = parse_python_float(param(req, "level").value_or("1.0"));
        const auto muted = parse_python_int_nonzero(param(req, "mute").value_or("0"));
        // A level that is not finite cannot be applied or written as JSON: it counts as unreadable.
        if (!level || !muted || !std::isfinite(*level)) {
            res.status = 500;
            return;
        }
        try {
            if (self.m_services.set_audio_volume) self.m_services.set_audio_volume(*level, *muted);
            ordered_json body;
            body["status"] = "ok";
            body["level"] = *level;
            body["muted"] = *muted;
            json_answer(req, res, body, true);
        } catch (const std::exception&) {
            res.status = 500;
        }
    }

    void telemetry(const httplib::Request& req, httplib::Response& res) {
        try {
            ordered_json frame = self.m_services.telemetry ? self.m_services.telemetry() : ordered_json::object();
            json_answer(req, res, frame, false);
        } catch (const std::exception&) {
            res = httplib::Response();
            res.status = 500;
        }
    }

    void answer(const httplib::Request& req, httplib::Response& res, const std::string& question,
                const nlohmann::json& tele) {
        std::string text;
        try {
            if (!self.m_services.answer_query) throw std::runtime_error("assistant engine not available");
            text = self.m_services.answer_query(question, tele);
        } catch (const std::exception& e) {
            text = std::string("Eroare procesare Siri: ") + e.what();
        }
        ordered_json body;
        body["status"] = "ok";
        body["answer"] = text;
        json_answer(req, res, body, false);
    }

    void siri_get(const httplib::Request& req, httplib::Response& res) {
        try {
            nlohmann::json tele = nlohmann::json::object();
            if (const auto raw = param(req, "telemetry")) {
                tele = nlohmann::json::parse(*raw, nullptr, false);
                if (tele.is_discarded()) tele = nlohmann::json::object();
            }
            answer(req, res, strip_blanks(first_param(req, "q")), tele);
        } catch (const std::exception&) {
            res = httplib::Response();
            res.status = 500;
        }
    }

    void siri_post(const httplib::Request& req, httplib::Response& res) {
        try {
            const nlohmann::json data = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body);
            if (!data.is_object()) throw std::runtime_error("not an object");
            auto text_member = [&](const char* key) -> std::string {
                if (!data.contains(key) || data[key].is_null()) return {};
                return data[key].get<std::string>();  // anything but text is a failure
            };
            std::string question = text_member("q");
            if (question.empty()) question = text_member("query");
            nlohmann::json tele = data.value("telemetry", nlohmann::json());
            if (tele.is_null() || tele.empty() || tele == false || tele == 0 || tele == "") {
                tele = nlohmann::json::object();
            }
            answer(req, res, strip_blanks(question), tele);
        } catch (const std::exception&) {
            res = httplib::Response();
            res.status = 500;
        }
    }

    void stt(const httplib::Request& req, httplib::Response& res) {
        long long length = 0;
        if (req.has_header("Content-Length")) {
            const std::string v = strip_blanks(req.get_header_value("Content-Length"));
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
            if (ec != std::errc() || end != v.data() + v.size()) {
                res.status = 500;
                return;
            }
        }
        if (length <= 0) {
            res.status = 400;
            return;
        }
        try {
            if (!self.m_services.recognise) throw std::runtime_error("no recogniser");
            const SttOutcome out = self.m_services.recognise(req.body);
            ordered_json body;
            switch (out.kind) {
            case SttOutcome::Kind::recognised:
                body["status"] = "ok";
                body["text"] = out.text;
                break;
            case SttOutcome::Kind::unrecognized:
                body["status"] = "unrecognized";
                body["text"] = "";
                break;
            case SttOutcome::Kind::error:
                body["status"] = "error";
                body["error"] = out.error;
                break;
            }
            json_answer(req, res, body, true);
        } catch (const std::exception&) {
            res = httplib::Response();
            res.status = 500;
        }
    }

    void serve_static(const httplib::Request& req, httplib::Response& res) {
        auto file = self.m_static->read(req.path, MAX_STATIC_FILE);
        if (!file) {
            res.status = 404;
            return;
        }
        res.status = 200;
        res.set_content(std::move(file->data), file->content_type.c_str());
    }
};

PageServer::PageServer(std::filesystem::path root, PageServices services)
    : m_root(std::move(root)), m_services(std::move(services)) {}

PageServer::~PageServer() { stop(); }

int PageServer::start() {
    if (m_server) return m_port;
    m_static = std::make_unique<StaticRoot>(m_root);
    auto server = std::make_unique<ConnectionServer>();
    ConnectionServer& connections = *server;
    m_server = std::move(server);
    auto impl = std::make_shared<Impl>(Impl{*this});
    httplib::Server& s = *m_server;
    s.new_task_queue = [] { return new ThreadPerConnection(); };
    s.set_keep_alive_max_count(1);  // one request per connection
    s.set_payload_max_length(MAX_REQUEST_BODY);
    s.set_socket_options([](socket_t sock) {
        httplib::default_socket_options(sock);
        // A connection is handed to the accept loop once its request has arrived, so the
        // connection's thread reads it at once instead of waiting for it.
        int seconds = 5;
        ::setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    });
    s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        const bool api = req.path.rfind("/api/", 0) == 0;
        if (!impl->host_allowed(req) || (api && impl->foreign_caller(req))) {
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->on_get(req, res);
        impl->finish(req, res);
    });
    s.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->on_post(req, res);
        impl->finish(req, res);
    });
    s.Options(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->on_options(req, res);
        impl->finish(req, res);
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res = httplib::Response();
        res.status = 500;
    });
    m_port = s.bind_to_any_port("127.0.0.1");
    connections.local_port = m_port;
    if (m_port <= 0) {
        m_server.reset();
        m_port = -1;
        return -1;
    }
    m_accept = std::thread([this] { m_server->listen_after_bind(); });
    // A stop() before the loop runs would be lost and leave the loop running for ever.
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_port;
}

void PageServer::stop() {
    if (!m_server) return;
    m_server->stop();
    if (m_accept.joinable()) m_accept.join();
    m_server.reset();
}

}  // namespace calvora::companion
