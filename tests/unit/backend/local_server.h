// A real HTTP server on 127.0.0.1 (a free port) for backend tests: records every request
// and answers through a handler the test sets per path.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace calvora::test {

// Runs an httplib server on its own thread and passes each GET or POST to one dispatcher, which
// records the request and then calls the handler registered for that exact path, or answers 404.
// One mutex guards both the records and the handlers, so a test can swap replies and read records
// while requests arrive. Records are handed out as copies, which stay valid after later requests
// or a clear.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;  // names compared without case
    int remote_port = 0;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // A missing header and one sent empty both give an empty string; has_header() tells them
    // apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class LocalServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    LocalServer() {
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            // The handler is copied under the lock and called after its release, so it can be slow
            // or call back into this class without blocking on the mutex.
            Handler h;
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the lookup, so requests to paths with no handler are counted
                // too.
                m_seen.push_back({req.method, req.path, req.body, req.headers, req.remote_port});
                auto it = m_handlers.find(req.path);
                if (it != m_handlers.end()) h = it->second;
            }
            if (h) h(req, res);
            else res.status = 404;
        };
        m_server.Get(".*", dispatch);
        m_server.Post(".*", dispatch);
        // Short keep-alive: stopping waits for open client connections to time out.
        m_server.set_keep_alive_timeout(1);
        // Binding happens before the thread starts, so the port is fixed before anyone can ask for
        // a URL.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() { stop(); }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Can be called again, as the destructor does after an explicit stop: once joined, the thread
    // is no longer joinable.
    void stop() {
        m_server.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    // Replaces any earlier handler for the path; a request already dispatched finishes with the
    // copy it took.
    void on(const std::string& path, Handler h) {
        std::lock_guard lock(m_mutex);
        m_handlers[path] = std::move(h);
    }
    // A fixed reply: status, body and its content type.
    void reply(const std::string& path, int status, const std::string& body,
               const std::string& type = "application/json") {
        // Captured by value, because the handler outlives this call and its arguments.
        on(path, [status, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }

    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int port() const { return m_port; }

    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::vector<SeenRequest> seen(const std::string& path) const {
        std::lock_guard lock(m_mutex);
        std::vector<SeenRequest> out;
        for (const auto& r : m_seen)
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::size_t hits(const std::string& path) const { return seen(path).size(); }
    // Forgets the requests only; the handlers stay registered.
    void clear_seen() {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    // Mutable so that the const seen() can lock it.
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::vector<SeenRequest> m_seen;
};

}  // namespace calvora::test
