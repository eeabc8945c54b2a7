// A local HTTP server for fuzz targets that answers every request with the status and body
// the current input chose. No Nagle delay: a reply in two writes would otherwise wait for the
// client's delayed acknowledgement on every input.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_check.h"

namespace calvora::fuzz {

class ReplyServer {
public:
    // The one server of the process (never destroyed: its thread runs until exit).
    static ReplyServer& instance() {
        static auto* s = new ReplyServer;
        return *s;
    }

    void set_reply(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    ReplyServer() {
        m_http.set_tcp_nodelay(true);
        const auto answer = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            res.status = m_status;
            res.set_content(m_body, "application/json");
        };
        m_http.Get(".*", answer);
        m_http.Post(".*", answer);
        m_port = m_http.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) fail("bind");
        m_thread = std::thread([this] { m_http.listen_after_bind(); });
        while (!m_http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    httplib::Server m_http;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
};

}  // namespace calvora::fuzz
