/*
 * Looks up request or response headers and builds the head of a response, up to the blank line
 * that ends it. response_head takes the reason phrase from status_text and the length from the
 * stored body, but leaves the body itself out of the text it returns.
 */
#include "calvora/companion/http_message.h"

#include <algorithm>
#include <cctype>

namespace calvora::companion {

// Names match regardless of case. Comparing sizes first keeps std::equal from reading past the end
// of name. With a repeated header the first one wins, and the pointer stays valid only as long as
// that entry of headers does.
const std::string* find_header(const HeaderList& headers, const std::string& name) {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char x, char y) {
                return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
            })) {
            return &v;
        }
    }
    return nullptr;
}

const char* status_text(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

std::string response_head(const HttpResponse& res) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 " + std::to_string(res.status) + " " + status_text(res.status) + "\r\n";
    if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
    for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    return out;
}

}  // namespace calvora::companion
