/*
 * Decides by Host, Origin and Sec-Fetch-Site whether a request is admitted, and completes the
 * headers of its answer. Host must be a loopback name with this server's port on any path; the
 * checks on the caller apply only under /api/. finish keeps cache and origin headers that are
 * already set.
 */
#include "calvora/companion/request_policy.h"

namespace calvora::companion {

bool RequestPolicy::host_allowed(const HttpRequest& req) const {
    const std::string host = req.header("Host");
    const std::string port = std::to_string(m_port);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool RequestPolicy::is_own_origin(const std::string& origin) const {
    const std::string port = std::to_string(m_port);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool RequestPolicy::foreign_caller(const HttpRequest& req) const {
    if (req.has_header("Origin") && !is_own_origin(req.header("Origin"))) return true;
    const std::string site = req.header("Sec-Fetch-Site");
    // A missing header passes, since not every client sends it. The value same-site is refused:
    // another port on localhost is the same site but a different origin.
    return !site.empty() && site != "same-origin" && site != "none";
}

bool RequestPolicy::admits(const HttpRequest& req) const {
    const bool api = req.path.rfind("/api/", 0) == 0;
    return host_allowed(req) && !(api && foreign_caller(req));
}

std::string RequestPolicy::allow_origin(const HttpRequest* req) const {
    if (req) {
        const std::string origin = req->header("Origin");
        if (is_own_origin(origin)) return origin;
    }
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void RequestPolicy::finish(const HttpRequest* req, HttpResponse& res) const {
    if (!res.has_header("Cache-Control")) res.add_header("Cache-Control", "no-store, must-revalidate");
    if (!res.has_header("Access-Control-Allow-Origin")) res.add_header("Access-Control-Allow-Origin", allow_origin(req));
    res.add_header("Vary", "Origin");
}

}  // namespace calvora::companion
