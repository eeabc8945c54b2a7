// The presence loop: one connection at a time, the latest activity only, nothing queued.
#include "presence/discord_presence.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

namespace calvora::tracker::presence {

namespace {

// Frames Discord may send before READY (events we do not ask for are not sent).
constexpr int MAX_FRAMES_BEFORE_READY = 8;
// Frames handled per wake: a peer that floods the socket gets no more of the thread than this.
constexpr int MAX_FRAMES_PER_TICK = 32;
constexpr std::size_t MAX_LOGGED_REASON = 160;

// Looks for the message inside "data" when that is an object, otherwise at the top level, so it
// serves both error replies and close frames. A missing or non-string message gives the fallback
// text.
std::string reason_of(const nlohmann::json& payload) {
    const nlohmann::json* p = &payload;
    if (payload.contains("data") && payload["data"].is_object()) p = &payload["data"];
    const auto it = p->find("message");
    std::string text = it != p->end() && it->is_string() ? it->get<std::string>() : std::string("fără motiv");
    return activity_text(text.substr(0, MAX_LOGGED_REASON));
}

// A missing key and a value of another type both give an empty string, so callers need just one
// test and no type error is thrown.
std::string text_of(const nlohmann::ordered_json& job, const char* key) {
    const auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Fills in the hooks that have a default. An absent game_status stays empty and is dealt with in
// wanted().
DiscordPresence::DiscordPresence(AppContext& ctx, PresenceHooks hooks) : m_ctx(ctx), m_hooks(std::move(hooks)) {
    if (!m_hooks.socket_candidates)
        m_hooks.socket_candidates = [] { return discord_socket_candidates([](const char* n) { return std::getenv(n); }); };
    if (m_hooks.pid == 0) m_hooks.pid = static_cast<int>(::getpid());
}

DiscordPresence::~DiscordPresence() = default;

void DiscordPresence::start() {
    // The exchange lets a single caller turn m_running from false to true and start the thread,
    // even when several call at once. After stop() nothing starts again.
    if (m_stop.load() || m_running.exchange(true)) return;
    m_ctx.threads.start("discord-presence", [this] {
        for (;;) {
            try {
                tick();
            } catch (...) {
                drop();  // whatever failed, the next tick starts from a clean connection
            }
            if (m_stop.load() || !m_ctx.state.discord_presence.load()) {
                // The connection is released while m_running is still true, so a thread begun by a
                // later start() never shares it with this one.
                drop();
                // Cleared before the switch is read again, because a start() that came earlier saw
                // true and did nothing. If the exchange below finds true once more, a newer
                // start() has its own thread and this one ends.
                m_running = false;
                // Turned on again between the check and here: this thread goes on.
                if (m_stop.load() || !m_ctx.state.discord_presence.load() || m_running.exchange(true)) return;
            }
            m_ctx.clock.sleep(PRESENCE_WAKE_SECONDS);
        }
    });
}

std::optional<nlohmann::json> DiscordPresence::shown() const {
    std::lock_guard lock(m_shown_mutex);
    return m_shown;
}

std::optional<nlohmann::json> DiscordPresence::wanted() {
    const auto& s = m_ctx.state;
    if (!s.discord_presence.load() || !s.is_logged_in.load() || s.discord_app_id.get().empty()) {
        // Forgets the time of the last question, so the game is asked afresh as soon as these
        // conditions hold again.
        m_game_asked.reset();
        return std::nullopt;
    }
    const double now = m_ctx.clock.monotonic();
    // The answer is reused between questions: asked at 100 s, it serves the wakes up to 104 s and
    // is renewed at 105 s. Without a hook the game counts as not running, so nothing is shown.
    if (!m_game_asked || now - *m_game_asked >= PRESENCE_GAME_SECONDS) {
        m_game = m_hooks.game_status ? m_hooks.game_status() : GameFacts{};
        m_game_asked = now;
    }
    PresenceFacts f;
    f.in_game = m_game.in_game;
    f.game_mode = m_game.game_mode;
    f.server_name = m_game.server_name;
    {
        // The job fields are copied under the lock and the activity is built after it is released,
        // which keeps the hold short.
        std::lock_guard lock(s.job_lock);
        const shared::JobFields& job = s.job;
        f.has_job = job.has_active_job;
        if (f.has_job) {
            f.origin = text_of(job.job_data, "origin_city");
            // The plain key is used when the city key is missing, empty or not a string; the
            // destination follows the same rule.
            if (f.origin.empty()) f.origin = text_of(job.job_data, "origin");
            f.destination = text_of(job.job_data, "destination_city");
            if (f.destination.empty()) f.destination = text_of(job.job_data, "destination");
            f.cargo = text_of(job.job_data, "cargo");
            f.remaining_km = job.remaining_route_km;
            f.job_started = job_start_from_signature(job.current_job_sig);
        }
    }
    return presence_activity(f);
}

void DiscordPresence::tick() {
    const double now = m_ctx.clock.monotonic();
    // Runs first, without waiting, to answer pings, collect the reply to the last activity and
    // notice a closed connection before anything is sent. After a failure the retry time set here
    // also stops this same tick from reconnecting.
    if (m_connection && !drain(0.0)) {
        drop();
        m_next_attempt = now + PRESENCE_RETRY_SECONDS;
    }
    const std::optional<nlohmann::json> want = wanted();
    if (!want) {
        // Closing the connection clears the presence at once, whatever the update limit.
        if (m_connection && m_sent) send_activity(std::nullopt);
        // No retry time is set here, so a presence wanted again can connect at the next tick
        // unless an earlier delay is still running.
        drop();
        return;
    }
    const std::string app_id = m_ctx.state.discord_app_id.get();
    // The application id is given in the handshake, so a changed id needs a new connection. No
    // delay is added by this drop.
    if (m_connection && m_connected_app_id != app_id) drop();
    if (!m_connection) {
        if (m_next_attempt && now < *m_next_attempt) return;
        if (!connect(app_id)) {
            m_next_attempt = now + PRESENCE_RETRY_SECONDS;
            return;
        }
    }
    if (m_sent == want) return;
    // Sent at 100 s and changed at 103 s, the activity waits for the first tick at 115 s or later,
    // which sends whatever is current then. If it has changed back by that time, the comparison
    // above sends nothing.
    if (m_last_send && now - *m_last_send < PRESENCE_UPDATE_SECONDS) return;
    // Set before the attempt, so a failed send counts towards the limit as well.
    m_last_send = now;
    if (!send_activity(want)) {
        drop();
        m_next_attempt = now + PRESENCE_RETRY_SECONDS;
    }
}

bool DiscordPresence::connect(const std::string& app_id) {
    // Held locally until READY arrives; every earlier return closes it and leaves m_connection
    // empty.
    auto connection = DiscordConnection::open_first(m_hooks.socket_candidates());
    if (!connection) {
        // Said once until a connection succeeds, since the search repeats every 20 s.
        if (!m_told_missing)
            m_ctx.log("Discord nu rulează: prezența va apărea când pornește.");
        m_told_missing = true;
        return false;
    }
    if (!connection->send(Opcode::handshake, {{"v", 1}, {"client_id", app_id}})) return false;
    for (int i = 0; i < MAX_FRAMES_BEFORE_READY; ++i) {
        Frame frame;
        if (connection->read(frame, PRESENCE_READY_SECONDS) != DiscordConnection::Read::frame) return false;
        if (frame.opcode == Opcode::close) {
            if (!m_told_refused) m_ctx.log("Discord a refuzat aplicația Calvora: " + reason_of(frame.payload));
            m_told_refused = true;
            return false;
        }
        if (frame.opcode == Opcode::ping && !connection->send(Opcode::pong, frame.payload)) return false;
        // The null default makes a missing or null "evt" compare unequal to the text instead of
        // throwing.
        if (frame.opcode == Opcode::frame && frame.payload.value("evt", nlohmann::json()) == "READY") {
            m_connection = std::move(connection);
            m_connected_app_id = app_id;
            // With success the messages are armed again, so a later loss or refusal is logged
            // anew.
            m_told_missing = false;
            m_told_refused = false;
            m_told_activity_refused = false;
            m_ctx.log("Conectat la Discord: prietenii îți văd cursa.");
            return true;
        }
    }
    return false;
}

void DiscordPresence::drop() {
    m_connection.reset();
    // Forgetting what was sent makes the next connection send the activity even if it is
    // unchanged. m_last_send stays, so reconnecting does not shorten the 15 s limit.
    m_sent.reset();
    m_pending_nonce.clear();
    m_pending.reset();
    // Only m_shown needs the mutex, because shown() may be called from another thread.
    std::lock_guard lock(m_shown_mutex);
    m_shown.reset();
}

bool DiscordPresence::drain(double wait_seconds) {
    for (int i = 0; i < MAX_FRAMES_PER_TICK; ++i) {
        Frame frame;
        switch (m_connection->read(frame, wait_seconds)) {
            case DiscordConnection::Read::none: return true;
            case DiscordConnection::Read::broken: return false;
            case DiscordConnection::Read::frame: break;
        }
        if (!handle(frame)) return false;
        // Only the first read may wait; the others take what has already arrived. Frames beyond
        // the limit stay for the next tick.
        wait_seconds = 0.0;
    }
    return true;
}

bool DiscordPresence::handle(const Frame& frame) {
    switch (frame.opcode) {
        case Opcode::ping: return m_connection->send(Opcode::pong, frame.payload);
        case Opcode::close: return false;
        case Opcode::frame: break;
        default: return true;
    }
    const auto nonce = frame.payload.find("nonce");
    // Replies to an older send are ignored, because send_activity() has replaced the nonce by
    // then.
    if (m_pending_nonce.empty() || nonce == frame.payload.end() || *nonce != m_pending_nonce) return true;
    m_pending_nonce.clear();
    if (frame.payload.value("evt", nlohmann::json()) == "ERROR") {
        // Kept as sent, so the same refused activity is not sent again and again; said once
        // per connection.
        if (!m_told_activity_refused) m_ctx.log("Discord a refuzat prezența: " + reason_of(frame.payload));
        m_told_activity_refused = true;
    } else {
        // m_shown changes only on acceptance; after an error it keeps the activity accepted
        // before.
        std::lock_guard lock(m_shown_mutex);
        m_shown = m_pending;
    }
    m_pending.reset();
    return true;
}

// Without an activity the "activity" key is left out, which asks for the presence to be cleared.
// The counter is never reset, so nonces such as "4242-1" and "4242-2" stay distinct across
// connections. The fields are set before the write; when it fails, tick() drops the connection and
// they are cleared.
bool DiscordPresence::send_activity(const std::optional<nlohmann::json>& activity) {
    nlohmann::json args = {{"pid", m_hooks.pid}};
    if (activity) args["activity"] = *activity;
    const std::string nonce = std::to_string(m_hooks.pid) + "-" + std::to_string(++m_nonce);
    m_sent = activity;
    m_pending = activity;
    m_pending_nonce = nonce;
    return m_connection->send(Opcode::frame, {{"cmd", "SET_ACTIVITY"}, {"args", args}, {"nonce", nonce}});
}

}  // namespace calvora::tracker::presence
