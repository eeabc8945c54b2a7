// The mirror plugin under Wine: a Windows game host loads calvora-telemetry-mirror.dll, creates
// Local\SCSTelemetry as the telemetry plugin does and plays a drive; on the Linux side the
// tracker's own reader reads /SCSTelemetry. The block name is one for the whole machine, so
// these tests hold the calvora_game lock.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "calvora/platform/processes.h"
#include "calvora/platform/telemetry_reader.h"
#include "game/game_detection.h"
#include "game_sandbox.h"
#include "shm_writer.h"
#include "test_env.h"
#include "wine_game.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calvora::platform::ShmTelemetryReader;
using calvora::platform::TelemetrySnapshot;
using calvora::platform::TelemetryUnavailable;
using calvora::test::read_text;
using calvora::test::wait_until;
using calvora::test::WineGame;
using json = nlohmann::json;

const fs::path LINUX_BLOCK = "/dev/shm/SCSTelemetry";

json job(const std::string& city_src, const std::string& city_dst) {
    return {{"city_src", city_src}, {"city_src_id", "src"}, {"comp_src", "Posped"}, {"comp_src_id", "posped"},
            {"city_dst", city_dst}, {"city_dst_id", "dst"}, {"comp_dst", "Tradeaux"}, {"comp_dst_id", "tradeaux"},
            {"cargo", "Lemn"},      {"cargo_id", "wood"},   {"income", 5000},         {"planned_km", 200},
            {"market", "cargo_market"}};
}

std::string scenario(const std::vector<json>& steps) {
    return json{{"name", "mirror"},
                {"start", {{"position", {-12000, 45, 8000}}, {"heading_deg", 90},
                           {"truck", {{"brand", "Scania"}, {"brand_id", "scania"}, {"name", "R 500"}, {"id", "scania.r"}}}}},
                {"steps", steps}}
        .dump(2);
}

// What a reader saw over a drive, sample by sample.
struct Seen {
    std::set<std::string> routes;
    double max_kmh = 0;
    int delivered = 0, finished = 0;
    std::int64_t revenue_after_delivery = 0;
    int samples = 0;

    void add(const TelemetrySnapshot& s) {
        ++samples;
        if (s.citySrc && !s.citySrc->empty()) routes.insert(*s.citySrc + ">" + s.cityDst.value_or("") + ":" + s.cargo.value_or(""));
        max_kmh = std::max(max_kmh, std::abs(s.speed.value_or(0)) * 3.6);
        if (s.jobDelivered.value_or(false)) ++delivered;
        if (s.jobFinished.value_or(false)) ++finished;
        if (delivered > 0) revenue_after_delivery = s.jobDeliveredRevenue.value_or(0);
    }
};

// Reads the block as the tracker's listener does (init, then samples; a failure lets go).
class Reading {
public:
    // One pass: false when the block is not there or not live.
    bool pass(Seen* seen = nullptr) {
        if (!m_reader.is_open() && !m_reader.init()) return false;
        try {
            const TelemetrySnapshot s = m_reader.get_data();
            last = s;
            if (seen) seen->add(s);
            return true;
        } catch (const calvora::platform::TelemetryNotLive&) {
            return false;
        } catch (const TelemetryUnavailable&) {
            m_reader.deinit();
            return false;
        }
    }
    // Samples every 20 ms until `done` is true (or `limit` passes).
    bool sample_until(const std::function<bool()>& done, std::chrono::milliseconds limit, Seen& seen) {
        return wait_until(
            [&] {
                pass(&seen);
                std::this_thread::sleep_for(20ms);
                return done();
            },
            limit);
    }
    TelemetrySnapshot last;
    calvora::platform::TelemetryBlockSource source() const { return m_reader.block_source(); }

private:
    ShmTelemetryReader m_reader;
};

class MirrorUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        // A block left by an earlier crash test would be taken for a game here.
        ::shm_unlink("/SCSTelemetry");
        dir = calvora::test::make_temp_dir("mirror");
        game = std::make_unique<WineGame>(dir);
        ASSERT_TRUE(game->ok()) << game->error();
    }
    void TearDown() override {
        if (HasFailure() && game) std::cerr << "--- game output\n" << game->output() << "\n";
        game.reset();
        ::shm_unlink("/SCSTelemetry");
    }
    fs::path write_scenario(const std::string& text) {
        const fs::path file = dir / "scenario.json";
        calvora::test::write_text(file, text);
        return file;
    }

    fs::path dir;
    std::unique_ptr<WineGame> game;
};

// A job picked up, driven, paused (with the game's frames held right after its paused call) and
// delivered: the reader sees the route, the speed, one delivery with its revenue, the paused
// game as paused rather than frozen; the block is owner-only; the game's modules show the mirror
// loaded and no telemetry plugin; the game's exit removes the block.
TEST_F(MirrorUnderWine, TheReaderSeesTheJobDrivenPausedAndDeliveredAndTheExitRemovesTheBlock) {
    ASSERT_TRUE(game->add_mirror_plugin());
    const fs::path go = dir / "go", release = dir / "release";
    ASSERT_TRUE(game->start(write_scenario(scenario({
        {{"duration", 1.0}, {"speed_kmh", 0}},
        {{"duration", 1.0}, {"job", job("Berlin", "Praha")}},
        {{"duration", 60.0}, {"speed_kmh", 64}, {"gear", 10}, {"until_file", go.string()}},
        {{"duration", 20.0}, {"paused", true}, {"hold", {{"at", "frame.paused"}, {"until_file", release.string()}}}},
        {{"duration", 1.0}, {"paused", false}, {"speed_kmh", 0}},
        {{"duration", 1.0}, {"event", "delivered"}, {"delivered", {{"revenue", 5100}, {"xp", 300}, {"distance_km", 201}, {"time_min", 180}}}},
        {{"duration", 1.0}, {"job_config", "empty"}},
    }))));

    Reading reading;
    Seen seen;
    ASSERT_TRUE(reading.sample_until([&] { return seen.max_kmh > 63; }, 60s, seen))
        << "no driving seen through the mirror; samples: " << seen.samples;
    EXPECT_EQ(seen.routes, (std::set<std::string>{"Berlin>Praha:Lemn"}));
    EXPECT_NEAR(seen.max_kmh, 64.0, 0.5);

    // Owner-only as far as Wine allows: nobody else may write, others may not read.
    const auto perms = fs::status(LINUX_BLOCK).permissions();
    EXPECT_EQ(perms & (fs::perms::others_all | fs::perms::group_write | fs::perms::owner_exec), fs::perms::none)
        << std::oct << static_cast<int>(perms);

    // The tracker's detection on the real Wine process: under Proton, mirror loaded, no
    // scs-telemetry.dll (this host plays that plugin itself).
    calvora::platform::SystemClock& clock = calvora::platform::SystemClock::instance();
    calvora::tracker::game::GameDetector detector(clock);
    const auto status = detector.detect_game_and_mode(true);
    EXPECT_TRUE(status.is_in_game);
    EXPECT_TRUE(status.under_proton);
    const auto plugins = calvora::tracker::game::game_plugin_files(calvora::tracker::game::GameSystem{});
    ASSERT_TRUE(plugins.has_value()) << "no game under Proton found";
    EXPECT_TRUE(plugins->mirror_loaded);
    EXPECT_FALSE(plugins->telemetry_plugin_loaded);

    // Paused, and no frame end after the paused call: only the mirror's own write says so. A
    // paused block may stand still; the reader must not take it for a crashed game.
    calvora::test::write_text(go, "go");
    ASSERT_TRUE(wait_until([&] { return fs::exists(release.string() + ".held"); }, 20s)) << "the game never paused";
    for (int i = 0; i < 30; ++i) {  // 3 s, more than the reader's 2 s frozen rule
        EXPECT_TRUE(reading.pass(&seen)) << "the paused game was taken for a dead one";
        EXPECT_TRUE(reading.last.paused.value_or(false));
        std::this_thread::sleep_for(100ms);
        if (HasFailure()) break;
    }
    calvora::test::write_text(release, "go");

    ASSERT_TRUE(reading.sample_until([&] { return seen.delivered > 0 && seen.revenue_after_delivery == 5100; }, 30s, seen))
        << "no delivery seen: delivered " << seen.delivered << ", revenue " << seen.revenue_after_delivery;
    ASSERT_TRUE(game->wait(30s).has_value()) << "the game did not end";
    EXPECT_EQ(seen.delivered, 1);
    EXPECT_GE(seen.finished, 1);
    EXPECT_FALSE(fs::exists(LINUX_BLOCK)) << "the block stays after the game's exit";
    EXPECT_FALSE(reading.pass()) << "the reader still takes the closed game's block for live";
    EXPECT_NE(game->output().find("telemetry block removed"), std::string::npos);
}

// The game dies without its plugins' shutdown: the block stays, marked active and frozen, as a
// crashed native game leaves it, and the reader gives it up once it has stood still 2 s.
TEST_F(MirrorUnderWine, ACrashLeavesTheBlockAsACrashedGameWould) {
    ASSERT_TRUE(game->add_mirror_plugin());
    ASSERT_TRUE(game->start(write_scenario(scenario({
        {{"duration", 1.0}, {"job", job("Lyon", "Paris")}},
        {{"duration", 2.0}, {"speed_kmh", 50}, {"gear", 9}},
        {{"duration", 1.0}, {"game", "crash"}},
    }))));
    Reading reading;
    Seen seen;
    ASSERT_TRUE(reading.sample_until([&] { return seen.max_kmh > 49; }, 60s, seen)) << "no driving seen";
    ASSERT_TRUE(game->wait(30s).has_value());
    ASSERT_NE(game->output().find("game crashed"), std::string::npos);
    EXPECT_TRUE(fs::exists(LINUX_BLOCK)) << "a crash removed the block";
    EXPECT_TRUE(reading.pass()) << "the last values are there";
    EXPECT_TRUE(reading.last.citySrc == "Lyon");
    EXPECT_TRUE(wait_until([&] { return !reading.pass(); }, 5s)) << "the frozen block is still taken as live";
}

// A native game's live block is there first: the mirror leaves it alone and says so in the
// game's log; once that game closes, the mirror's block takes its place.
TEST_F(MirrorUnderWine, ALiveBlockOfAnotherGameIsLeftAloneUntilThatGameCloses) {
    std::atomic<bool> native_runs{true};
    auto native = std::make_unique<calvora::tools::TelemetryShmWriter>();
    calvora::tools::SimFrame frame;
    frame.city_src = "Native";
    frame.paused = false;
    std::thread native_game([&] {
        while (native_runs) {
            native->write(frame);
            std::this_thread::sleep_for(20ms);
        }
    });
    ASSERT_TRUE(game->add_mirror_plugin());
    const fs::path go = dir / "go";
    ASSERT_TRUE(game->start(write_scenario(scenario({
        {{"duration", 1.0}, {"job", job("Wine", "Proton")}},
        {{"duration", 60.0}, {"speed_kmh", 30}, {"gear", 6}, {"until_file", go.string()}},
    }))));
    EXPECT_TRUE(wait_until([&] { return game->output().find("another game's telemetry is live") != std::string::npos; }, 60s))
        << "nothing said in the game's log";
    Reading reading;
    Seen seen;
    reading.sample_until([] { return false; }, 2s, seen);
    EXPECT_EQ(seen.routes, (std::set<std::string>{"Native>:"})) << "the mirror wrote over a live game's block";

    native_runs = false;
    native_game.join();
    native.reset();  // the native game closes: its block goes
    EXPECT_TRUE(reading.sample_until([&] { return seen.routes.count("Wine>Proton:Lemn") > 0; }, 10s, seen))
        << "the mirror did not take over after the other game closed";
    calvora::test::write_text(go, "go");
    EXPECT_TRUE(game->wait(30s).has_value());
}

// Under Proton in Flatpak Steam: the mirror's copy lands in the sandbox's own /dev/shm, which
// the host's does not show; the reader finds it through the game's .exe process.
TEST_F(MirrorUnderWine, InAFlatpakLikeSandboxTheBlockIsFoundThroughTheGame) {
    if (const std::string why = calvora::test::game_sandbox_refused(calvora::test::RunAs{}); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(game->add_mirror_plugin());
    const fs::path go = dir / "go";
    ASSERT_TRUE(game->start_in_sandbox(write_scenario(scenario({
        {{"duration", 1.0}, {"speed_kmh", 0}},
        {{"duration", 1.0}, {"job", job("Cluj", "Iași")}},
        {{"duration", 60.0}, {"speed_kmh", 72}, {"gear", 11}, {"until_file", go.string()}},
    }))));
    Reading reading;
    Seen seen;
    ASSERT_TRUE(reading.sample_until([&] { return seen.max_kmh > 71; }, 90s, seen))
        << "no driving seen in the sandbox; samples: " << seen.samples;
    EXPECT_EQ(seen.routes, (std::set<std::string>{"Cluj>Iași:Lemn"}));
    EXPECT_FALSE(fs::exists(LINUX_BLOCK)) << "the block is on the host: no sandbox was in the way";
    const auto source = reading.source();
    EXPECT_EQ(source.place, calvora::platform::TelemetryBlockSource::Place::game_sandbox);
    bool exe = false;
    if (const auto all = calvora::platform::list_processes())
        for (const auto& p : *all) exe = exe || (p.pid == source.game_pid && p.image_name == "eurotrucks2.exe");
    EXPECT_TRUE(exe) << "found through pid " << source.game_pid;
    calvora::test::write_text(go, "go");
    EXPECT_TRUE(game->wait(30s).has_value()) << "the game did not end";
}

}  // namespace
