// Who the driver is: the identity files with their fallbacks down to an own sign-in, and the
// push of the identity into the page.
#include "calvora/companion/phone_window.h"
#include "calvora/companion/speech_services.h"
#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace fs = std::filesystem;

namespace {

// A missing key or a null gives an empty string. A string comes back without its quotes and any
// other value as its JSON text, so a driver code stored as the number 42 still reads as "42".
std::string text_member(const ordered_json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return {};
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// Python's bool() of a JSON value.
bool truth(const ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

}  // namespace

ordered_json Identity::to_page_json() const {
    ordered_json j;
    j["apiBase"] = api_base;
    j["siteBase"] = site_base;
    j["token"] = token;
    j["loggedIn"] = logged_in;
    ordered_json d;
    d["username"] = username;
    d["name"] = username;
    d["code"] = driver_code;
    d["points"] = points;
    j["driver"] = d;
    return j;
}

// Builds the new identity in a local and stores it under m_mutex only at the end, so the file
// reads and the sign-in request never hold the lock and other threads see the old identity until
// then.
void PhoneWindow::refresh_identity() {
    const auto& f = m_deps.folders;
    std::optional<ordered_json> data;
    // The program folder comes before the temp folder. An empty object counts as no file: the
    // reset lets the search go on and keeps the test after the loop true.
    for (const fs::path& dir : {f.program, f.temp}) {
        data = read_json_object(dir / shared::PHONE_IDENTITY_FILE_NAME);
        if (data && !data->empty()) break;
        data.reset();
    }
    if (!data) {
        ordered_json only_url = ordered_json::object();
        if (auto settings = read_json_object(f.program / shared::CONFIG_FILE_NAME)) {
            only_url["api_url"] = text_member(*settings, "api_url");
        }
        data = only_url;
    }
    const ordered_json& d = *data;
    auto unprotect = [&](const std::string& v) { return m_deps.unprotect ? m_deps.unprotect(v) : v; };

    Identity id;
    std::string base = text_member(d, "api_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Both bases come out the same whether or not the setting names the API: "host/" and
    // "host/api/" each give "host/api" for api_base and "host" for site_base. An empty setting
    // leaves both empty, which also rules out the sign-in below.
    if (!base.empty() && !base.ends_with("/api")) base += "/api";
    id.api_base = base;
    id.site_base = base.ends_with("/api") ? base.substr(0, base.size() - 4) : base;
    id.token = unprotect(text_member(d, "token"));
    id.logged_in = d.contains("logged_in") && truth(d["logged_in"]);
    id.username = text_member(d, "username");
    id.driver_code = text_member(d, "driver_code");
    id.points = d.contains("points") ? nlohmann::json(d["points"]) : nlohmann::json();

    // Only a JSON false holds back the sign-in. When the key is absent, as in the fallback that
    // knows just the address, logged_in is false but the sign-in is still tried.
    const bool refused = d.contains("logged_in") && d["logged_in"] == false;
    if (id.token.empty() && !id.api_base.empty() && !refused) {
        std::optional<ordered_json> settings = read_json_object(f.program / shared::CONFIG_FILE_NAME);
        if (!settings || settings->empty()) settings = read_json_object(f.temp / shared::CONFIG_FILE_NAME);
        const std::string user = settings ? text_member(*settings, "username") : "";
        const std::string pass = settings ? unprotect(text_member(*settings, "password")) : "";
        if (!user.empty() && !pass.empty()) {
            ordered_json body;
            body["username"] = user;
            body["password"] = pass;
            body["client_version"] = SIGN_IN_CLIENT_VERSION;
            const HttpReply r = http_request("POST", id.api_base + "/tracker_auth.php",
                                             {"Content-Type: application/json", "User-Agent: CalvoraPhone"},
                                             body.dump(), 3.0);
            // With exceptions turned off, a body that is not JSON parses to a discarded value,
            // which fails the is_object test, so the identity from the files stays as it was.
            const auto reply = ordered_json::parse(r.body, nullptr, false);
            if (r.status >= 200 && r.status < 300 && reply.is_object()) {
                const std::string token = text_member(reply, "token");
                if (!token.empty()) {
                    id.token = token;
                    id.logged_in = true;
                }
                // The driver and license parts are taken over even when the reply has no token,
                // but logged_in changes only with one. Empty names do not overwrite those from the
                // file.
                if (reply.contains("driver") && reply["driver"].is_object()) {
                    const std::string u = text_member(reply["driver"], "username");
                    const std::string c = text_member(reply["driver"], "driver_code");
                    if (!u.empty()) id.username = u;
                    if (!c.empty()) id.driver_code = c;
                }
                if (reply.contains("license") && reply["license"].is_object() && reply["license"].contains("points") &&
                    !reply["license"]["points"].is_null()) {
                    id.points = reply["license"]["points"];
                }
            }
        }
    }
    std::lock_guard lock(m_mutex);
    m_identity = std::move(id);
}

void PhoneWindow::push_identity() {
    PhoneView* view;
    Identity id;
    {
        // The view and the identity are copied so that the script runs without m_mutex held.
        std::lock_guard lock(m_mutex);
        view = m_view;
        id = m_identity;
    }
    if (!view) return;
    try {
        // The test in front makes the script do nothing on a page that has not defined the
        // function.
        view->run_script("window.__phoneIdentity && window.__phoneIdentity(" + compact_json(id.to_page_json(), true) + ");");
    } catch (...) {
    }
}

// At most one task refreshes at a time. Requests that arrive meanwhile only set a flag, so five of
// them lead to one further round, not five.
void PhoneWindow::refresh_identity_in_background() {
    {
        std::lock_guard lock(m_mutex);
        if (m_refreshing) {
            m_refresh_again = true;
            return;
        }
        m_refreshing = true;
    }
    m_deps.launcher->start("identity refresh", [this] {
        for (;;) {
            try {
                refresh_identity();
                push_identity();
            } catch (...) {
            }
            // The flag is checked and m_refreshing cleared under the same lock, so a request
            // either is seen here or finds m_refreshing false and starts a new task; none gets
            // lost in between.
            std::lock_guard lock(m_mutex);
            if (!m_refresh_again) {
                m_refreshing = false;
                return;
            }
            m_refresh_again = false;
        }
    });
}

}  // namespace calvora::companion
