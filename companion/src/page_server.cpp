// The page server: the request policy in front, then the dispatch table of the page's
// services and static files.
#include "calvora/companion/page_server.h"

#include "calvora/companion/page_services.h"

namespace calvora::companion {

namespace {

constexpr std::size_t MAX_STATIC_FILE = 64u * 1024 * 1024;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

PageServer::PageServer(std::filesystem::path root, PageServices services)
    : m_root(std::move(root)), m_services(std::move(services)) {}

PageServer::~PageServer() { stop(); }

void PageServer::route(const HttpRequest& req, HttpResponse& res) {
    if (!m_policy.admits(req)) {
        res.reset(403);
        return;
    }
    ServiceCall call{req, res, m_policy.allow_origin(&req)};
    const std::string& t = req.target;
    if (req.method == "GET" && starts_with(t, "/api/tts")) serve_tts(call, m_services, m_cache);
    else if (req.method == "GET" && starts_with(t, "/api/volume")) serve_volume(call, m_services);
    else if (req.method == "GET" && starts_with(t, "/api/telemetry")) serve_telemetry(call, m_services);
    else if (req.method == "GET" && starts_with(t, "/api/siri")) serve_assistant_get(call, m_services);
    else if (req.method == "GET" || req.method == "HEAD") {
        auto file = m_static->read(req.path, MAX_STATIC_FILE);
        if (!file) {
            res.reset(404);
            return;
        }
        res.set_content(std::move(file->data), std::move(file->content_type));
    } else if (req.method == "POST" && starts_with(t, "/api/stt")) serve_stt(call, m_services);
    else if (req.method == "POST" && starts_with(t, "/api/siri")) serve_assistant_post(call, m_services);
    else if (req.method == "OPTIONS") {
        res.add_header("Access-Control-Allow-Origin", call.allow_origin);
        res.add_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.add_header("Access-Control-Allow-Headers", "Content-Type");
    } else {
        res.reset(501);
    }
}

int PageServer::start() {
    if (m_server) return m_port;
    m_static = std::make_unique<StaticRoot>(m_root);
    ConnectionLimits limits;
    limits.max_body = MAX_REQUEST_BODY;
    m_server = std::make_unique<ConnectionServer>(
        [this](const HttpRequest& req, HttpResponse& res) { route(req, res); },
        [this](const HttpRequest* req, HttpResponse& res) { m_policy.finish(req, res); }, limits);
    m_port = m_server->start([this](int port) { m_policy.set_port(port); });
    if (m_port <= 0) {
        m_server.reset();
        m_port = -1;
    }
    return m_port;
}

void PageServer::stop() {
    if (!m_server) return;
    m_server->stop();
    m_server.reset();
}

}  // namespace calvora::companion
