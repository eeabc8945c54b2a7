/*
 * Reduces URLs to a normal form of scheme, host and port, and decides from it which navigations
 * and permissions the page gets. The page origin is compared as plain text, so callers must pass
 * it in the form origin_of returns. An empty origin means the URL is not usable http or https, and
 * it never matches.
 */
#include "calvora/companion/web_policy.h"

#include <algorithm>

namespace calvora::companion {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::string origin_of(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return {};
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return {};
    // A backslash ends the authority just as a slash does.
    std::string authority = url.substr(sep + 3, url.find_first_of("/?#\\", sep + 3) - (sep + 3));
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);  // user info
    std::string host = authority, port;
    const auto colon = authority.rfind(':');
    // A colon with a closing bracket after it belongs to an IPv6 address: "[::1]" has no port,
    // "[::1]:8080" does.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return {};
    if (port.empty()) port = scheme == "https" ? "443" : "80";
    while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
    return scheme + "://" + lower(host) + ":" + port;
}

Navigation decide_navigation(const std::string& url, const std::string& page_origin, bool followed_link) {
    const std::string origin = origin_of(url);
    if (!origin.empty() && origin == page_origin) return Navigation::allow;
    // Other schemes have an empty origin, so they are refused even when a link was followed.
    if (!origin.empty() && followed_link) return Navigation::open_in_browser;
    return Navigation::refuse;
}

bool permission_granted(const std::string& requesting_origin, bool is_microphone, const std::string& page_origin) {
    return is_microphone && !page_origin.empty() && origin_of(requesting_origin) == page_origin;
}

}  // namespace calvora::companion
