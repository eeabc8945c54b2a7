// Who may talk to the page server: only requests addressed to our own host and port (no DNS
// rebinding), and on /api/ only our own page (no other origin, no cross-site fetch). Every
// answer names our own origin as the one allowed to read it.
#pragma once

#include <atomic>
#include <string>

#include "calvora/companion/http_message.h"

namespace calvora::companion {

class RequestPolicy {
public:
    void set_port(int port) { m_port = port; }
    int port() const { return m_port; }

    bool host_allowed(const HttpRequest& req) const;
    bool foreign_caller(const HttpRequest& req) const;
    // Host allowed, and on /api/ not a foreign caller.
    bool admits(const HttpRequest& req) const;
    bool is_own_origin(const std::string& origin) const;
    // The caller's own origin when it is ours, else http://127.0.0.1:<port>.
    std::string allow_origin(const HttpRequest* req) const;
    // The headers every answer ends with, each once: Cache-Control and
    // Access-Control-Allow-Origin (unless the service set its own), Vary.
    void finish(const HttpRequest* req, HttpResponse& res) const;

private:
    std::atomic<int> m_port{0};
};

}  // namespace calvora::companion
