// Keeps the driver's Discord presence in step with the tracker: connects only while the switch
// is on, an application id is set, the driver is signed in and the game runs; sends the latest
// activity at most once per 15 s and only when it changed; clears it (by closing the connection)
// when there is nothing to show. A missing or restarted Discord is looked for again every 20 s.
//
// Use:
//   DiscordPresence presence(ctx, hooks);
//   presence.start();   // after the switch is turned on: a thread that wakes once a second and
//                       // ends by itself once the switch is off (after clearing), or on stop()
//   presence.tick();    // or: one step, driven by a test with a fake clock
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_context.h"
#include "presence/discord_ipc.h"
#include "presence/presence_activity.h"

namespace calvora::tracker::presence {

inline constexpr double PRESENCE_WAKE_SECONDS = 1.0;
inline constexpr double PRESENCE_UPDATE_SECONDS = 15.0;
inline constexpr double PRESENCE_RETRY_SECONDS = 20.0;
// The game's status is asked this often (a full look at the processes now and then), not at
// every wake: a closed game clears the presence a few seconds later.
inline constexpr double PRESENCE_GAME_SECONDS = 5.0;
// How long READY may take after the handshake.
inline constexpr double PRESENCE_READY_SECONDS = 3.0;

struct GameFacts {
    bool in_game = false;
    std::string game_mode;
    std::string server_name;
};

struct PresenceHooks {
    // Asked only while there may be something to show (switch on, signed in).
    std::function<GameFacts()> game_status;
    // Where Discord's socket may be; default: the usual places for this user.
    std::function<std::vector<std::filesystem::path>()> socket_candidates;
    int pid = 0;  // 0: this process
};

class DiscordPresence {
public:
    DiscordPresence(AppContext& ctx, PresenceHooks hooks);
    ~DiscordPresence();

    void tick();
    // Starts the loop unless it runs; any thread.
    void start();
    // Ends the loop at its next wake, for good.
    void stop() { m_stop = true; }
    bool running() const { return m_running.load(); }

    // What was last sent and Discord took; nullopt when nothing shows. For tests and the view.
    std::optional<nlohmann::json> shown() const;
    bool connected() const { return m_connection != nullptr; }

private:
    std::optional<nlohmann::json> wanted();
    bool connect(const std::string& app_id);
    void drop();
    bool handle(const Frame& frame);
    bool drain(double wait_seconds);
    bool send_activity(const std::optional<nlohmann::json>& activity);

    AppContext& m_ctx;
    PresenceHooks m_hooks;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};

    // Used by the presence thread only (or the test that drives tick()).
    std::unique_ptr<DiscordConnection> m_connection;
    std::string m_connected_app_id;
    GameFacts m_game;
    std::optional<double> m_game_asked;     // monotonic; none: ask at the next wake
    std::optional<double> m_next_attempt;   // monotonic
    std::optional<double> m_last_send;      // monotonic, across connections
    std::optional<nlohmann::json> m_sent;   // on the current connection
    std::uint64_t m_nonce = 0;
    std::string m_pending_nonce;
    std::optional<nlohmann::json> m_pending;  // what the pending nonce carries
    bool m_told_missing = false;
    bool m_told_refused = false;
    bool m_told_activity_refused = false;

    mutable std::mutex m_shown_mutex;
    std::optional<nlohmann::json> m_shown;
};

}  // namespace calvora::tracker::presence
