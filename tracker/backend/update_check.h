// The update check: the version manifest, the version comparison and the offer to update.
//
//   UpdateChecker checker(ctx, updater);
//   checker.check_for_updates(true);    // start-up, on a worker: silent
//   checker.check_for_updates(false);   // the two "Verificare Update" buttons
#pragma once

#include <string>
#include <vector>

#include "backend/pooled_http_client.h"
#include "backend/self_update.h"
#include "core/app_context.h"

namespace calvora::tracker::backend {

// Lower-case "v" removed, split at ".", each piece a decimal whole number (blanks around it
// allowed), anything else 0: "v7.5.2" -> (7, 5, 2), "7.5.1-beta" -> (7, 5, 0), "V8.0" -> (0, 0).
std::vector<long long> parse_version_tuple(const std::string& v_str);
// Element by element; a longer sequence beats its own prefix.
bool is_newer_version(const std::string& candidate, const std::string& current);

struct VersionManifest {
    std::string latest_version;
    std::string download_url;
    std::string download_exe_url;  // the one the tracker downloads
    std::string changelog_text;
};
// The manifest's members with their defaults; throws std::runtime_error for a member of the
// wrong type.
VersionManifest read_version_manifest(const Json& reply, const std::string& current_version);

// The dialog texts.
std::string update_prompt_text(const VersionManifest& manifest, const std::string& current_version);
std::string package_manager_update_text(const std::string& latest_version);

class UpdateChecker {
public:
    static constexpr double TIMEOUT_S = 4.0;

    UpdateChecker(AppContext& ctx, SelfUpdater& updater, PooledHttpClient& http = PooledHttpClient::get_instance(),
                  std::string current_version = "");

    // Any thread. Dialogs are posted to the UI thread.
    void check_for_updates(bool silent = true);

private:
    void offer_update(const VersionManifest& manifest);  // UI

    AppContext& m_ctx;
    SelfUpdater& m_updater;
    PooledHttpClient& m_http;
    std::string m_current;
};

}  // namespace calvora::tracker::backend
