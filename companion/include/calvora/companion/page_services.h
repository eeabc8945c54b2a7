// The page server's services, one unit each, callable without a socket: each fills the answer
// to one request as its endpoint promises (its own failures included).
#pragma once

#include <string>

#include "calvora/companion/http_message.h"
#include "calvora/companion/page_server.h"

namespace calvora::companion {

inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

struct ServiceCall {
    const HttpRequest& req;
    HttpResponse& res;
    std::string allow_origin;  // what Access-Control-Allow-Origin says to this caller
};

// 200 with a one-line JSON body and the caller's Access-Control-Allow-Origin.
void answer_json(ServiceCall& call, const nlohmann::ordered_json& body, bool ensure_ascii);
// The first value of a query key, decoded.
std::optional<std::string> query_value(const HttpRequest& req, const char* key);

void serve_tts(ServiceCall& call, const PageServices& services, SpeechCache& cache);
void serve_volume(ServiceCall& call, const PageServices& services);
void serve_telemetry(ServiceCall& call, const PageServices& services);
void serve_assistant_get(ServiceCall& call, const PageServices& services);
void serve_assistant_post(ServiceCall& call, const PageServices& services);
void serve_stt(ServiceCall& call, const PageServices& services);

}  // namespace calvora::companion
