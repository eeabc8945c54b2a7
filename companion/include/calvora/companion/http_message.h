// One request and its answer as the page server sees them: what the connection read, what a
// service fills in. Header names compare without regard to letter case.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace calvora::companion {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any letter case), empty when there is none.
const std::string* find_header(const HeaderList& headers, const std::string& name);

struct HttpRequest {
    std::string method;
    std::string target;  // as received, query included
    std::string path;    // target without query, %XX decoded
    HeaderList headers;
    std::string body;

    bool has_header(const std::string& name) const { return find_header(headers, name) != nullptr; }
    std::string header(const std::string& name) const {
        const std::string* v = find_header(headers, name);
        return v ? *v : std::string();
    }
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;  // written in this order, after Content-Type and before Content-Length
    std::string content_type;
    std::string body;

    bool has_header(const std::string& name) const { return find_header(headers, name) != nullptr; }
    void add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    void set_content(std::string data, std::string type) {
        body = std::move(data);
        content_type = std::move(type);
    }
    // An answer with a status and nothing else (a failure); any headers set so far are dropped.
    void reset(int code) { *this = HttpResponse{code, {}, {}, {}}; }
};

const char* status_text(int status);

// The answer as it goes out: status line, Content-Type, the headers in order, Content-Length,
// "Connection: close" and the blank line; the body follows it (not for HEAD).
std::string response_head(const HttpResponse& res);

}  // namespace calvora::companion
