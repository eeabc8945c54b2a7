// The companion's local HTTP server: the phone page's static files and its /api/ services,
// on 127.0.0.1 with a port the system chooses, one request per connection. Paths match exactly.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "calvora/companion/connection_server.h"
#include "calvora/companion/request_policy.h"
#include "calvora/companion/static_files.h"
#include "calvora/companion/tts_text.h"

namespace calvora::companion {

struct SttOutcome {
    enum class Kind { recognised, unrecognized, error };
    Kind kind = Kind::unrecognized;
    std::string text;   // recognised
    std::string error;  // error
};

// Thrown by a recogniser for audio it cannot read (answered 500, unlike service failures).
struct AudioUnreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown for audio that is refused before decoding: a header that promises more samples than
// the body holds, or more than the longest recording taken (answered 400).
struct AudioRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the services reach outside the server. Every member may throw; the server answers
// each failure as its service specifies.
struct PageServices {
    std::function<nlohmann::ordered_json()> telemetry;  // a copy of the latest frame
    std::function<void(double level, bool muted)> set_audio_volume;
    std::function<std::string(const std::string& question, const nlohmann::json& telemetry)> answer_query;
    std::function<std::string(const std::string& cleaned_text)> fetch_tts;  // MP3 bytes
    std::function<SttOutcome(const std::string& audio_file)> recognise;
};

class PageServer {
public:
    using Log = std::function<void(const std::string&)>;
    PageServer(std::filesystem::path root, PageServices services, ServerLimits limits = {}, Log log = {});
    ~PageServer();  // stops and joins the server's threads
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // Binds 127.0.0.1:0 and starts serving; the bound port, or -1.
    int start();
    void stop();
    int port() const { return m_port; }
    const SpeechCache& speech_cache() const { return m_cache; }
    std::size_t open_connections() const { return m_server ? m_server->open_connections() : 0; }

private:
    void route(const HttpRequest& req, HttpResponse& res);

    std::filesystem::path m_root;
    PageServices m_services;
    ServerLimits m_limits;
    Log m_log;
    SpeechCache m_cache;
    RequestPolicy m_policy;
    std::unique_ptr<StaticRoot> m_static;
    std::unique_ptr<ConnectionServer> m_server;
    int m_port = -1;
};

}  // namespace calvora::companion
