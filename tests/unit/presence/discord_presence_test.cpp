// The presence loop against a fake Discord on a real Unix socket: where it looks, when it
// connects, how often it sends, what clears it, and what a broken or hostile Discord does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "core/defaults.h"
#include "core/settings_file.h"
#include "core_fixture.h"
#include "fake_discord.h"
#include "presence/discord_presence.h"

namespace p = calvora::tracker::presence;
namespace t = calvora::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Answer = t::FakeDiscord::Answer;

namespace {

constexpr const char* APP_ID = "1234567890";

struct PresenceTest : ::testing::Test {
    t::CoreFixture f;
    fs::path base = t::make_temp_dir("ipc");
    p::GameFacts game{true, "Singleplayer", "Singleplayer (Offline)"};
    std::mutex log_mutex;
    std::vector<std::string> logs;
    int game_asked = 0;
    std::unique_ptr<p::DiscordPresence> presence;

    void SetUp() override {
        f.ctx.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            logs.push_back(line);
        };
        f.state.discord_presence = true;
        f.state.discord_app_id = std::string(APP_ID);
        f.state.is_logged_in = true;
        p::PresenceHooks hooks;
        hooks.game_status = [this] {
            ++game_asked;
            return game;
        };
        hooks.socket_candidates = [this] {
            const std::string b = base.string();
            return p::discord_socket_candidates([b](const char* n) {
                return std::string(n) == "XDG_RUNTIME_DIR" ? b.c_str() : nullptr;
            });
        };
        hooks.pid = 4242;
        presence = std::make_unique<p::DiscordPresence>(f.ctx, hooks);
    }

    void start_job(double remaining_km) {
        std::lock_guard lock(f.state.job_lock);
        f.state.job.has_active_job = true;
        f.state.job.job_data = {{"origin", "Köln (Posped)"}, {"destination", "Berlin"}, {"origin_city", "Köln"},
                                {"destination_city", "Berlin"}, {"cargo", "Lemn"}};
        f.state.job.current_job_sig = "route_1765000000";
        f.state.job.remaining_route_km = remaining_km;
    }
    void set_remaining(double km) {
        std::lock_guard lock(f.state.job_lock);
        f.state.job.remaining_route_km = km;
    }
    // One second of the loop.
    void second() {
        f.clock.advance(1.0);
        presence->tick();
    }
    std::size_t log_count(const std::string& part) {
        std::lock_guard lock(log_mutex);
        return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    static bool has_activities(const t::FakeDiscord& d, std::size_t n) {
        return t::wait_until([&] { return d.activities().size() >= n; }, 3s);
    }
};

// A socket file that nobody listens on any more, as a closed Discord leaves behind.
void make_stale_socket(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

}  // namespace

TEST(DiscordSockets, CandidatesInOrderUnderTheRightBase) {
    const std::map<std::string, std::string> only_tmpdir = {{"TMPDIR", "/var/tmp/u"}};
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string base;
    } cases[] = {
        {"runtime folder", {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp/u"}}, "/run/user/1000"},
        {"no runtime folder", only_tmpdir, "/var/tmp/u"},
        {"empty runtime folder", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/var/tmp/u"}}, "/var/tmp/u"},
        {"nothing set", {}, "/tmp"},
    };
    for (const Case& c : cases) {
        const auto list = p::discord_socket_candidates([&](const char* n) -> const char* {
            const auto it = c.env.find(n);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        ASSERT_EQ(list.size(), 40u) << c.name;
        EXPECT_EQ(list[0], c.base + "/discord-ipc-0") << c.name;
        EXPECT_EQ(list[9], c.base + "/discord-ipc-9") << c.name;
        EXPECT_EQ(list[10], c.base + "/app/com.discordapp.Discord/discord-ipc-0") << c.name;
        EXPECT_EQ(list[20], c.base + "/snap.discord/discord-ipc-0") << c.name;
        EXPECT_EQ(list[39], c.base + "/.flatpak/com.discordapp.Discord/xdg-run/discord-ipc-9") << c.name;
    }
}

TEST_F(PresenceTest, FindsDiscordWhereverItIsInstalled) {
    const char* places[] = {"discord-ipc-0", "discord-ipc-7", "app/com.discordapp.Discord/discord-ipc-0",
                            "snap.discord/discord-ipc-0", ".flatpak/com.discordapp.Discord/xdg-run/discord-ipc-2"};
    for (const char* place : places) {
        base = t::make_temp_dir("ipc");
        t::FakeDiscord discord(base / place);
        ASSERT_TRUE(discord.start()) << place;
        f.clock.advance(p::PRESENCE_UPDATE_SECONDS);  // the last place's update is long past
        presence->tick();
        ASSERT_TRUE(presence->connected()) << place;
        ASSERT_TRUE(has_activities(discord, 1)) << place;
        EXPECT_EQ(discord.client_ids(), std::vector<std::string>{APP_ID}) << place;
        EXPECT_EQ(discord.pids(), std::vector<int>{4242}) << place;
        EXPECT_EQ(discord.activities()[0]["details"], "Condus liber, fără cursă") << place;
        // The reply's nonce is matched: what Discord took is what the presence reports shown.
        t::wait_until([&] { presence->tick(); return presence->shown().has_value(); }, 3s);
        EXPECT_EQ(presence->shown(), discord.activities()[0]) << place;
        // Off, so the next place starts from no connection.
        f.state.discord_presence = false;
        presence->tick();
        f.state.discord_presence = true;
    }
}

TEST_F(PresenceTest, FirstSocketThatAcceptsWins) {
    make_stale_socket(base / "discord-ipc-0");
    t::FakeDiscord flatpak(base / "app/com.discordapp.Discord/discord-ipc-0");
    t::FakeDiscord second(base / "discord-ipc-1");
    ASSERT_TRUE(flatpak.start());
    ASSERT_TRUE(second.start());
    presence->tick();
    EXPECT_TRUE(presence->connected());
    EXPECT_TRUE(has_activities(second, 1));
    EXPECT_EQ(flatpak.connections(), 0);
}

TEST_F(PresenceTest, OffByDefaultNothingConnectsOrProbes) {
    t::FakeDiscord discord(base / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    t::CoreFixture fresh;
    calvora::tracker::core::SettingsFile(fresh.ctx).load_config();
    EXPECT_FALSE(fresh.state.discord_presence.load());
    EXPECT_EQ(fresh.state.discord_app_id.get(), calvora::tracker::DEFAULT_DISCORD_APP_ID);

    f.state.discord_presence = fresh.state.discord_presence.load();
    for (int i = 0; i < 60; ++i) second();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(discord.connections(), 0);
    EXPECT_EQ(game_asked, 0);  // not even the game is looked for

    // An empty application id keeps it off even with the switch on.
    f.state.discord_presence = true;
    f.state.discord_app_id = std::string();
    for (int i = 0; i < 30; ++i) second();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(discord.connections(), 0);
}

TEST_F(PresenceTest, AtMostOneUpdatePerFifteenSecondsAndOnlyWhenSomethingChanged) {
    t::FakeDiscord discord(base / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    start_job(600.0);
    // A minute of driving: the remaining distance changes every second.
    for (int s = 0; s < 60; ++s) {
        set_remaining(600.0 - s);
        presence->tick();
        f.clock.advance(1.0);
    }
    ASSERT_TRUE(has_activities(discord, 4));
    std::this_thread::sleep_for(100ms);
    const auto sent = discord.activities();
    ASSERT_EQ(sent.size(), 4u);  // at 0, 15, 30 and 45 s
    EXPECT_EQ(sent[0]["state"], "Lemn · 600 km rămași");
    EXPECT_EQ(sent[3]["state"], "Lemn · 555 km rămași");  // the state of the moment, not a queued one
    EXPECT_EQ(sent[0]["details"], "Köln → Berlin");
    EXPECT_EQ(sent[0]["timestamps"]["start"], 1765000000);

    // A minute of standing still: nothing visible changes, nothing is sent.
    for (int s = 0; s < 60; ++s) second();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(discord.activities().size(), 5u);  // the one change left after 45 s, then nothing
    EXPECT_EQ(discord.activities().back()["state"], "Lemn · 541 km rămași");
}

TEST_F(PresenceTest, DiscordStartedLaterOrRestartedGetsThePresenceBackWithinThirtySeconds) {
    // Not running: one line in the event log however often it is looked for.
    for (int s = 0; s < 90; ++s) second();
    EXPECT_EQ(log_count("Discord nu rulează"), 1u);

    t::FakeDiscord discord(base / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    int waited = 0;
    while (!presence->connected() && waited < 40) {
        second();
        ++waited;
    }
    EXPECT_LE(waited, 30);
    ASSERT_TRUE(has_activities(discord, 1));

    for (int round = 0; round < 2; ++round) {
        discord.stop();  // Discord quits or crashes
        second();
        EXPECT_FALSE(presence->connected());
        for (int s = 0; s < 5; ++s) second();
        ASSERT_TRUE(discord.start());  // and is back a few seconds later
        const std::size_t before = discord.activities().size();
        waited = 0;
        while (!presence->connected() && waited < 40) {
            second();
            ++waited;
        }
        EXPECT_LE(waited, 30) << round;
        ASSERT_TRUE(has_activities(discord, before + 1)) << round;
        EXPECT_EQ(discord.activities().back()["details"], "Condus liber, fără cursă");
    }
    // Each restart was over before the next look: nothing more in the event log.
    EXPECT_EQ(log_count("Discord nu rulează"), 1u);
}

TEST_F(PresenceTest, MalformedOrHostileFramesCloseOnlyThatConnection) {
    struct Case {
        const char* name;
        Answer answer;         // how the handshake is answered
        std::string after;     // or: sent once connected
    } cases[] = {
        {"length 0xFFFFFFFF", Answer::oversized_length, ""},
        {"not JSON", Answer::not_json, ""},
        {"a huge JSON", Answer::huge_json, ""},
        {"no answer", Answer::silent, ""},
        {"length 0xFFFFFFFF later", Answer::ready, t::FakeDiscord::frame_header(1, 0xFFFFFFFFu) + "{}"},
        {"JSON array later", Answer::ready, t::FakeDiscord::frame(1, "[1,2,3]")},
        {"unknown opcode later", Answer::ready, t::FakeDiscord::frame(77, "{}")},
        {"half a header, then gone", Answer::ready, std::string("\x01\x00\x00", 3)},
    };
    for (const Case& c : cases) {
        base = t::make_temp_dir("ipc");
        t::FakeDiscord discord(base / "discord-ipc-0", c.answer);
        ASSERT_TRUE(discord.start());
        presence->tick();
        if (!c.after.empty()) {
            ASSERT_TRUE(presence->connected()) << c.name;
            discord.send_raw(c.after);
            if (c.after.size() < 8) {
                std::this_thread::sleep_for(100ms);
                discord.stop();  // the peer leaves mid-header
            }
            t::wait_until([&] { second(); return !presence->connected(); }, 5s);
        }
        EXPECT_FALSE(presence->connected()) << c.name;
        EXPECT_TRUE(t::wait_until([&] { return discord.open_connections() == 0; }, 3s)) << c.name;

        // A later retry reconnects once Discord talks properly again.
        if (!discord.start()) FAIL() << c.name;
        discord.set_answer(Answer::ready);
        const int before = discord.connections();
        for (int s = 0; s < 21 && !presence->connected(); ++s) second();
        EXPECT_TRUE(presence->connected()) << c.name;
        EXPECT_EQ(discord.connections(), before + 1) << c.name;
        f.state.discord_presence = false;
        presence->tick();
        f.state.discord_presence = true;
    }
}

TEST_F(PresenceTest, PingIsAnsweredWithTheSamePayload) {
    t::FakeDiscord discord(base / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    presence->tick();
    ASSERT_TRUE(presence->connected());
    discord.send_ping({{"n", 17}});
    EXPECT_TRUE(t::wait_until([&] { second(); return !discord.pongs().empty(); }, 3s));
    EXPECT_EQ(discord.pongs().at(0), json({{"n", 17}}));
    EXPECT_TRUE(presence->connected());
}

TEST_F(PresenceTest, RefusedApplicationIdIsLoggedOnceAndRetriedCheaply) {
    t::FakeDiscord discord(base / "discord-ipc-0", Answer::refuse);
    ASSERT_TRUE(discord.start());
    for (int s = 0; s < 60; ++s) second();
    EXPECT_FALSE(presence->connected());
    EXPECT_EQ(log_count("Discord a refuzat aplicația Calvora: Invalid Client ID"), 1u);
    EXPECT_LE(discord.connections(), 3);  // a retry every 20 s, not every second
    EXPECT_GE(discord.connections(), 2);
}

TEST_F(PresenceTest, ClearedWhenThereIsNothingToShow) {
    struct Case {
        const char* name;
        std::function<void(PresenceTest&)> change;
    } cases[] = {
        {"game closed", [](PresenceTest& t) { t.game.in_game = false; }},
        {"driver signed out", [](PresenceTest& t) { t.f.state.is_logged_in = false; }},
        {"switch turned off", [](PresenceTest& t) { t.f.state.discord_presence = false; }},
    };
    for (const Case& c : cases) {
        base = t::make_temp_dir("ipc");
        t::FakeDiscord discord(base / "discord-ipc-0");
        ASSERT_TRUE(discord.start());
        game.in_game = true;
        f.state.is_logged_in = true;
        f.state.discord_presence = true;
        start_job(300.0);
        f.clock.advance(30.0);  // the last update was long ago
        presence->tick();
        ASSERT_TRUE(has_activities(discord, 1)) << c.name;
        c.change(*this);
        f.clock.advance(p::PRESENCE_GAME_SECONDS);  // the game's status is looked at every 5 s
        presence->tick();
        EXPECT_FALSE(presence->connected()) << c.name;
        ASSERT_TRUE(has_activities(discord, 2)) << c.name;
        EXPECT_TRUE(discord.activities().back().is_null()) << c.name;  // cleared, then closed
        EXPECT_TRUE(t::wait_until([&] { return discord.open_connections() == 0; }, 3s)) << c.name;
        EXPECT_FALSE(presence->shown()) << c.name;
    }
}

TEST_F(PresenceTest, ThreadWakesOncePerSecondAndEndsWithTheSwitch) {
    t::FakeDiscord discord(base / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    // The fake clock returns from every sleep at once, so the loop runs as fast as it can: it
    // sleeps a second per wake, and the game is looked at every fifth second of that.
    presence->start();
    presence->start();  // a second start while it runs is no second thread
    ASSERT_TRUE(t::wait_until([&] { return f.clock.total_slept() >= 50.0; }, 10s));
    ASSERT_TRUE(has_activities(discord, 1));
    // Switched off: the loop clears the presence and ends by itself.
    f.state.discord_presence = false;
    ASSERT_TRUE(t::wait_until([&] { return !presence->running(); }, 5s));
    EXPECT_TRUE(t::wait_until([&] { return discord.open_connections() == 0; }, 3s));
    f.threads.join_all();
    EXPECT_EQ(f.threads.started(), 1u);
    EXPECT_LE(game_asked, static_cast<int>(f.clock.total_slept() / p::PRESENCE_GAME_SECONDS) + 1);
    EXPECT_GE(game_asked, 10);

    // On again, then the program closes: stop() ends it with the switch still on.
    f.state.discord_presence = true;
    presence->start();
    ASSERT_TRUE(t::wait_until([&] { return discord.open_connections() == 1; }, 5s));
    presence->stop();
    f.threads.join_all();
    EXPECT_FALSE(presence->running());
    EXPECT_TRUE(t::wait_until([&] { return discord.open_connections() == 0; }, 3s));
}

TEST_F(PresenceTest, AFloodOfFramesGetsOnlyAFewFramesOfEachWake) {
    t::FakeDiscord discord(base / "discord-ipc-0");
    ASSERT_TRUE(discord.start());
    presence->tick();
    ASSERT_TRUE(presence->connected());
    discord.flood(6.0);
    std::this_thread::sleep_for(300ms);  // the socket's buffer is full of events by now
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        second();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a wake stayed with the flood";
    }
}

TEST_F(PresenceTest, AnotherUsersSocketIsPassedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    // The shared /tmp fallback: another user listens where Discord would (a folder of its own
    // in /tmp, since the test's folders are closed to other users).
    std::string shared_tmp = (fs::temp_directory_path() / "calvora-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(shared_tmp.data()), nullptr);
    base = shared_tmp;
    fs::permissions(base, fs::perms::all);
    const fs::path path = base / "discord-ipc-0";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        // Answers every handshake with READY, as Discord would.
        const std::string ready_frame =
            t::FakeDiscord::frame(1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})");
        for (;;) {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) ::_exit(4);
            char buf[512];
            (void)!::read(c, buf, sizeof buf);
            (void)!::write(c, ready_frame.data(), ready_frame.size());
        }
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    for (int s = 0; s < 3; ++s) second();
    EXPECT_FALSE(presence->connected());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    fs::remove_all(base);
}
