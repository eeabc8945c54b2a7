/*
 * Builds the backend service object and supplies the pieces its exchanges share: log posting, the
 * bearer token, the sanction texts, the heartbeat and closing bodies, and the two goodbye notices.
 * Construction loads the outbox before any job can be added, because loading replaces whatever the
 * outbox holds. The notices need a server address plus a token or a user name. The closing notice
 * blocks its caller until the request ends, while the game-exit notice runs on a worker.
 */
#include "backend/backend_services.h"

#include "backend/reply_values.h"
#include "calvora/shared/shared_files.h"

namespace calvora::tracker::backend {

namespace {

bool has_credentials_for_notice(const shared::TrackerState& s) {
    return !s.server_url.get().empty() && (!s.api_token.get().empty() || !s.username.get().empty());
}

}  // namespace

BackendServices::BackendServices(AppContext& ctx, BackendView& view, BackendHooks hooks,
                                 PooledHttpClient& http)
    : m_ctx(ctx),
      m_view(view),
      m_hooks(std::move(hooks)),
      m_http(http),
      m_outbox(ctx.folders.program / shared::OUTBOX_FILE_NAME),
      m_heartbeat(ctx.state.heartbeat_active, ctx.state.is_logged_in),
      m_live(ctx.state.live_stream_active, ctx.state.is_logged_in) {
    const OutboxLoad loaded = m_outbox.load(ctx.clock.now());
    if (loaded.damaged) {
        const std::string kept = loaded.broken_copy.empty() ? std::string("nu a putut fi păstrat")
                                                           : "a fost păstrat ca " + loaded.broken_copy.filename().string();
        log_later("⚠️ Fișierul cu curse în așteptare era deteriorat: " + kept + ". Curse recuperate: " +
                  std::to_string(loaded.kept) + ".");
    }
}

// Copies the log callable and the line into the posted task, so the task touches nothing of this
// object when it runs on the UI thread.
void BackendServices::log_later(const std::string& line) {
    auto log = m_ctx.log;
    m_ctx.ui.post([log, line] { log(line); });
}

BackendServices::~BackendServices() = default;

// An empty stored token becomes nullopt, so the client is told there is no token instead of being
// handed a blank one.
std::optional<std::string> BackendServices::bearer() const {
    std::string token = m_ctx.state.api_token.get();
    if (token.empty()) return std::nullopt;
    return token;
}

std::function<std::optional<platform::TelemetrySnapshot>()> snapshot_hook(
    std::shared_ptr<platform::TelemetryReader> reader) {
    // The open flag lives on the heap because std::function can be copied: the copies then agree
    // on whether the shared reader is initialised.
    auto open = std::make_shared<bool>(false);
    return [reader, open]() -> std::optional<platform::TelemetrySnapshot> {
        if (!reader) return std::nullopt;
        try {
            if (!*open) {
                // A failed init leaves the flag false, so the next call tries again.
                if (!reader->init()) return std::nullopt;
                *open = true;
            }
            return reader->get_data();
        } catch (...) {
            // An exception from init or get_data closes the reader and resets the flag; the next
            // call starts with a fresh init.
            reader->deinit();
            *open = false;
            return std::nullopt;
        }
    };
}

SanctionKind sanction_kind(const Json& reply) {
    std::string code = "banned";
    bool is_staff = false;
    std::string rank;
    if (reply.is_object()) {
        // A missing or null code keeps the default "banned". A code of another type becomes empty,
        // so {"code": 5, "rank": "somer"} skips the first rows and lands on the rank row.
        if (auto it = reply.find("code"); it != reply.end() && !it->is_null())
            code = it->is_string() ? it->get<std::string>() : std::string();
        if (auto it = reply.find("is_staff"); it != reply.end()) is_staff = truthy(*it);
        if (auto it = reply.find("rank"); it != reply.end() && it->is_string()) rank = it->get<std::string>();
    }
    if (code == "banned")
        return {"🚫 CONT BANAT - ACCES INTERZIS!", "🔴 CONT BANAT PE SITE & TRACKER", "#ff003c"};
    if (code == "suspended")
        return {"⚠️ CONT SUSPENDAT!", "🟡 CONT SUSPENDAT DE CONDUCERE", "#eab308"};
    // Row order matters: a staff member whose code is "suspended" has already matched above, and
    // the staff flag wins over the rank tested next.
    if (code == "staff_exam_required" || is_staff)
        return {"⚠️ PERMIS SUSPENDAT (MEMBRU STAFF)!", "🟡 PERMIS SUSPENDAT (STAFF • 0 PCT)", "#f59e0b"};
    if (code == "somer_exam_required" || code == "somer" || rank == "somer")
        return {"⚠️ GRAD ȘOMER (PERMIS ANULAT)!", "🟡 GRAD ȘOMER (0/15 PCT - ACCES OPRIT)", "#f59e0b"};
    return {"🔴 PERMIS ANULAT (0 PUNCTE)!", "🔴 PERMIS ANULAT (0 PCT)", "#ff003c"};
}

Json heartbeat_body(const shared::TrackerState& s, bool in_game, const GameStatus& game) {
    Json b = Json::object();
    b["token"] = s.api_token.get();
    b["username"] = s.username.get();
    b["password"] = s.password.get();
    b["game_connected"] = in_game;
    b["is_in_game"] = in_game ? 1 : 0;
    // Mode and server come from the detected game only while in game; an empty name then falls
    // back to the single-player text, so neither member is sent blank.
    if (in_game) {
        b["game_mode"] = game.game_mode.empty() ? std::string("Singleplayer") : game.game_mode;
        b["server_name"] = game.server_name.empty() ? std::string("Singleplayer (Offline)") : game.server_name;
    } else {
        b["game_mode"] = "Standby";
        b["server_name"] = "Doar Aplicație Pornită";
    }
    return b;
}

// The heartbeat's own body for a game that is not there.
Json game_exit_body(const shared::TrackerState& s) { return heartbeat_body(s, false, GameStatus{}); }

Json closing_body(const shared::TrackerState& s) {
    Json b = Json::object();
    b["token"] = s.api_token.get();
    b["username"] = s.username.get();
    b["password"] = s.password.get();
    b["action"] = "offline";
    b["is_closing"] = 1;
    return b;
}

void BackendServices::send_offline_notice() {
    const auto& s = m_ctx.state;
    if (!has_credentials_for_notice(s)) return;
    // The answer and any failure are ignored; the client never throws.
    m_http.request(s.server_url.get() + "/tracker_status.php", closing_body(s), bearer(), 1.5, 2);
}

void BackendServices::send_game_exit_notice() {
    const auto& s = m_ctx.state;
    if (!has_credentials_for_notice(s)) return;
    // Body, address and token are taken before the worker starts, so a sign-out right after this
    // call cannot change what is sent.
    Json body = game_exit_body(s);
    std::string url = s.server_url.get() + "/tracker_status.php";
    auto token = bearer();
    m_ctx.threads.start("game-exit-notice", [this, url, body = std::move(body), token] {
        m_http.request(url, body, token, 2.0, 2);
    });
}

}  // namespace calvora::tracker::backend
