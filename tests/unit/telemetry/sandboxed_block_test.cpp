// The reader finds the game's block where a sandbox (Flatpak Steam) keeps it: in the /dev/shm
// that the game process itself sees. A table of where the block is and what stands in its
// place, with the simulator writing the block inside a real bubblewrap sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "calvora/platform/processes.h"
#include "calvora/platform/telemetry_reader.h"
#include "child_process.h"
#include "game_sandbox.h"
#include "shm_writer.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace calvora;
using platform::ShmTelemetryReader;
using platform::TelemetryBlockSource;
using Place = TelemetryBlockSource::Place;
using test::ChildProcess;

std::string unique_name(const char* tag) {
    static int n = 0;
    return "/calvora-sandbox-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(++n);
}

std::string image_of(int pid) {
    if (const auto all = platform::list_processes())
        for (const auto& p : *all)
            if (p.pid == pid) return p.image_name;
    return {};
}

// The game in its sandbox: the simulator writing block `name`, and a game process named
// `image` beside it; `before` runs in the sandbox first (a shell command line).
class SandboxedGame {
public:
    SandboxedGame(const test::RunAs& who, const std::string& name, const std::string& image,
                  const std::string& before = "")
        : m_dir(who.make_dir("sandboxed-game")) {
        const fs::path scenario = m_dir / "drive.json";
        test::write_text(scenario, R"({"name": "in the sandbox", "steps": [{"duration": 600, "speed_kmh": 54, "gear": 6}]})");
        const fs::path sim = m_dir / "calvora-telemetry-sim";  // where that user surely reaches it
        fs::copy_file(test::build_bin_dir() / "calvora-telemetry-sim", sim);
        who.give(m_dir);
        // The game process is the sandbox's first process; the writer runs beside it.
        const std::string script = (before.empty() ? "" : before + "; ") + "\"$0\" --quiet --shm-name \"$1\" \"$2\" & "
                                   "exec -a \"$3\" sleep 600";
        m_ok = m_game.start({who.wrap(test::in_game_sandbox(m_dir, {"/bin/bash", "-c", script, sim.string(), name, scenario.string(), image})),
                             {}, m_dir, {}, m_dir / "err"});
    }
    bool ok() const { return m_ok; }
    std::string error() const { return m_game.error() + test::read_text(m_dir / "err"); }
    void end() { m_game.terminate(); }

private:
    fs::path m_dir;
    ChildProcess m_game;
    bool m_ok = false;
};

class SandboxedBlock : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = test::game_sandbox_refused(test::RunAs{}); !why.empty()) GTEST_SKIP() << why;
    }
    // Connects within `limit` (each init looks into the games once a second at most); the
    // reader is then past the first frames, so a read gives values.
    static bool connects(ShmTelemetryReader& reader, std::chrono::seconds limit = 15s) {
        return test::wait_until(
            [&] {
                if (!reader.is_open() && !reader.init()) return false;
                try {
                    reader.get_data();
                    return true;
                } catch (const platform::TelemetryNotLive&) {
                    return false;  // not seen moving yet: ask again
                } catch (const platform::TelemetryUnavailable&) {
                    reader.deinit();
                    return false;
                }
            },
            limit);
    }
    // Never connects within a few look-ups.
    static bool stays_away(ShmTelemetryReader& reader) { return !connects(reader, 4s); }
};

constexpr const char* NATIVE = "eurotrucks2";
// Wine puts the Windows path in argv[0]; Proton's game is the .exe.
constexpr const char* PROTON = "Z:\\home\\driver\\Steam\\steamapps\\common\\Euro Truck Simulator 2\\bin\\win_x64\\eurotrucks2.exe";

TEST_F(SandboxedBlock, OnTheHostTheHostsBlockIsRead) {
    const std::string name = unique_name("host");
    tools::TelemetryShmWriter writer(name);
    ShmTelemetryReader reader(name);
    ASSERT_TRUE(reader.init());
    EXPECT_EQ(reader.block_source().place, Place::host);
    EXPECT_EQ(reader.block_source().game_pid, 0);
}

// Only in the sandbox, for the native game and for the game under Proton (found by its .exe):
// read through that game's own /dev/shm, which the host's /dev/shm does not show.
TEST_F(SandboxedBlock, OnlyInTheSandboxItIsReadThroughTheGamesOwnTree) {
    for (const char* image : {NATIVE, PROTON}) {
        SCOPED_TRACE(image);
        const std::string name = unique_name("inside");
        SandboxedGame game(test::RunAs{}, name, image);
        ASSERT_TRUE(game.ok()) << game.error();
        ShmTelemetryReader reader(name);
        ASSERT_TRUE(connects(reader)) << game.error();
        EXPECT_FALSE(fs::exists("/dev/shm" + name)) << "the block is not in a sandbox at all";
        const TelemetryBlockSource source = reader.block_source();
        EXPECT_EQ(source.place, Place::game_sandbox);
        EXPECT_EQ(image_of(source.game_pid), image == std::string(NATIVE) ? "eurotrucks2" : "eurotrucks2.exe");
        platform::TelemetrySnapshot snap;
        EXPECT_TRUE(test::wait_until(  // once the game has loaded, the truck drives
            [&] {
                snap = reader.get_data();
                return std::abs(snap.speed.value_or(0.0) * 3.6 - 54.0) < 0.1 && snap.gear.value_or(0) == 6;
            },
            10s))
            << "speed " << snap.speed.value_or(0.0) * 3.6 << " gear " << snap.gear.value_or(0);
    }
}

// A link where the block should be, even to a real block of that sandbox, is never followed;
// the real block itself is read (the sandbox was looked into).
TEST_F(SandboxedBlock, ALinkInTheBlocksPlaceIsNotFollowed) {
    const std::string name = unique_name("link");
    const std::string real = name + "-real";
    // A link beside its target: it would lead to the real block within the sandbox.
    SandboxedGame game(test::RunAs{}, real, NATIVE, "ln -s " + real.substr(1) + " /dev/shm" + name);
    ASSERT_TRUE(game.ok()) << game.error();
    ShmTelemetryReader by_real(real);
    ASSERT_TRUE(connects(by_real)) << game.error();
    ShmTelemetryReader by_link(name);
    EXPECT_TRUE(stays_away(by_link)) << "read through a link";
}

// When the game process ends, the block found in its tree is let go at the next read (its
// sandbox's /dev/shm is gone, though the open block would still read), and not found again.
TEST_F(SandboxedBlock, WhenTheGameEndsItsBlockIsLetGoAndLookedUpAfresh) {
    const std::string name = unique_name("gone");
    SandboxedGame game(test::RunAs{}, name, NATIVE);
    ASSERT_TRUE(game.ok()) << game.error();
    double now = 0.0;  // the reader's clock stands still: the frozen-block rule cannot answer
    ShmTelemetryReader reader(name, [&now] { return now; });
    ASSERT_TRUE(test::wait_until(
        [&] {
            now += 1.0;  // each try may look into the games
            return reader.init();
        },
        15s));
    reader.deinit();  // a first read without a moving render clock is refused: let it move
    std::this_thread::sleep_for(200ms);
    now += 1.0;
    ASSERT_TRUE(reader.init());
    game.end();
    EXPECT_TRUE(test::wait_until(
        [&] {
            try {
                reader.get_data();
                return false;
            } catch (const platform::TelemetryNotLive&) {
                return false;
            } catch (const platform::TelemetryUnavailable&) {
                return true;
            }
        },
        2s))
        << "the ended game's block is still read";
    reader.deinit();
    now += 1.0;
    EXPECT_FALSE(reader.init());
    EXPECT_EQ(reader.block_source().place, Place::none);
}

// Files and games of another user: needs root to make them.
TEST_F(SandboxedBlock, AnotherUsersBlockOrGameIsNeverRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file or game of another user needs root";
    const test::RunAs other = test::ordinary_user();
    // A block on the host that another user owns, readable by us.
    const std::string name = unique_name("owner");
    tools::TelemetryShmWriter writer(name);
    ASSERT_EQ(::chown(("/dev/shm" + name).c_str(), other.uid, other.gid), 0);
    ShmTelemetryReader reader(name);
    EXPECT_FALSE(reader.init()) << "another user's block was read";

    // Another user's game in its sandbox: not looked into, and the look-up says so.
    if (const std::string why = test::game_sandbox_refused(other); !why.empty()) GTEST_SKIP() << why;
    const std::string theirs = unique_name("theirs");
    SandboxedGame game(other, theirs, NATIVE);
    ASSERT_TRUE(game.ok()) << game.error();
    ShmTelemetryReader ours(theirs);
    int refused = 0;
    EXPECT_TRUE(test::wait_until(
        [&] {
            EXPECT_FALSE(ours.init()) << "another user's game was looked into";
            refused = ours.block_source().refused_game_pid;
            return refused > 0;
        },
        15s));
    EXPECT_EQ(image_of(refused), "eurotrucks2");
}

}  // namespace
