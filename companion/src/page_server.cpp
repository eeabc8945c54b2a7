// The page server: the request policy judges each head, then the dispatch table of the page's
// services and static files, by exact path.
#include "calvora/companion/page_server.h"

#include "calvora/companion/memory_return.h"
#include "calvora/companion/page_services.h"

namespace calvora::companion {

namespace {

constexpr std::size_t MAX_STATIC_FILE = 64u * 1024 * 1024;

}  // namespace

PageServer::PageServer(std::filesystem::path root, PageServices services, ServerLimits limits, Log log)
    : m_root(std::move(root)), m_services(std::move(services)), m_limits(limits), m_log(std::move(log)) {}

// The hooks given to the server hold this object's address, so the server is stopped before the
// members they use are destroyed.
PageServer::~PageServer() { stop(); }

// The order of the tests matters: the GET services must come before the GET and HEAD branch, which
// would look their paths up as files. A HEAD for a service path does go to the static files.
void PageServer::route(const HttpRequest& req, HttpResponse& res) {
    ServiceCall call{req, res, m_policy.allow_origin(&req)};
    const std::string& p = req.path;
    if (req.method == "GET" && p == "/api/tts") serve_tts(call, m_services, m_cache);
    else if (req.method == "GET" && p == "/api/volume") serve_volume(call, m_services);
    else if (req.method == "GET" && p == "/api/telemetry") serve_telemetry(call, m_services);
    else if (req.method == "GET" && p == "/api/siri") serve_assistant_get(call, m_services);
    else if (req.method == "GET" || req.method == "HEAD") {
        auto file = m_static->read(req.path, MAX_STATIC_FILE);
        if (!file) {
            res.reset(404);
            return;
        }
        res.set_content(std::move(file->data), std::move(file->content_type));
    } else if (req.method == "POST" && p == "/api/stt") serve_stt(call, m_services);
    else if (req.method == "POST" && p == "/api/siri") serve_assistant_post(call, m_services);
    else if (req.method == "OPTIONS") {
        res.add_header("Access-Control-Allow-Origin", call.allow_origin);
        res.add_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.add_header("Access-Control-Allow-Headers", "Content-Type");
    } else {
        // Reached by other methods and also by a POST to a path that is not one of the two
        // services.
        res.reset(501);
    }
}

// While a server exists, another call just returns its port. A failed start gives -1 and drops the
// server, so a later call tries again from the beginning.
int PageServer::start() {
    if (m_server) return m_port;
    // Must be set before the server starts, since route uses it without a null test.
    m_static = std::make_unique<StaticRoot>(m_root);
    ConnectionServer::Hooks hooks;
    hooks.handle = [this](const HttpRequest& req, HttpResponse& res) { route(req, res); };
    hooks.judge_head = [this](const HttpRequest& req) { return m_policy.admits(req) ? 0 : 403; };
    // Speech goes out to the network; the assistant engine may think a while.
    hooks.may_wait = [](const HttpRequest& req) {
        return req.path == "/api/tts" || req.path == "/api/stt" || req.path == "/api/siri";
    };
    hooks.finish = [this](const HttpRequest* req, HttpResponse& res) { m_policy.finish(req, res); };
    hooks.log = m_log;
    hooks.bodies_released = [] { return_free_memory(); };
    m_server = std::make_unique<ConnectionServer>(std::move(hooks), m_limits);
    // The policy gets the port through this callback instead of waiting for start to return.
    m_port = m_server->start([this](int port) { m_policy.set_port(port); });
    if (m_port <= 0) {
        m_server.reset();
        m_port = -1;
    }
    return m_port;
}

// A repeated call does nothing, so the destructor may follow an explicit stop. m_port keeps its
// old value; start goes by m_server and launches a new server.
void PageServer::stop() {
    if (!m_server) return;
    m_server->stop();
    m_server.reset();
}

}  // namespace calvora::companion
