// What the phone's web view may do: stay on its own page server's origin (other addresses go to
// the driver's browser, or nowhere), and use the microphone only there. The bridge, which hands
// out the driver's token, lives only in that origin.
#pragma once

#include <string>

namespace calvora::companion {

// "http://127.0.0.1:<port>" for an address, lower-cased, with the scheme's default port
// filled in; empty when the address has no origin of its own (about:, data:, file: ...).
std::string origin_of(const std::string& url);

enum class Navigation { allow, open_in_browser, refuse };

// The page's own origin is allowed; an http(s) link the driver followed opens in the browser;
// anything else stays where it is.
Navigation decide_navigation(const std::string& url, const std::string& page_origin, bool followed_link);

// Only the microphone, only for the page's own origin.
bool permission_granted(const std::string& requesting_origin, bool is_microphone, const std::string& page_origin);

}  // namespace calvora::companion
