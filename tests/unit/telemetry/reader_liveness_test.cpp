// A crashed game leaves its block linked with sdkActive set and every value frozen: the reader
// must not hand such values out as a live game's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "calvora/platform/telemetry_reader.h"
#include "shm_writer.h"

namespace {

using namespace calvora;
using platform::ShmTelemetryReader;
using tools::SimFrame;
using tools::TelemetryShmWriter;

std::string unique_name(const char* tag) {
    static int n = 0;
    return "/calvora-live-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(++n);
}

struct Watch {
    double now = 100.0;
    ShmTelemetryReader reader;
    explicit Watch(const std::string& name) : reader(name, [this] { return now; }) {}
};

SimFrame driving() {
    SimFrame f;
    f.speed = 30.0f;  // 108 km/h: a frozen value must not trip the speed rule
    f.x = 1000.0;
    f.on_job = true;
    return f;
}

TEST(ReaderLiveness, AFrozenBlockIsNotALiveGame) {
    TelemetryShmWriter writer(unique_name("frozen"));
    writer.write(driving());
    Watch w(writer.name());
    ASSERT_TRUE(w.reader.init());
    // Not yet seen moving: nothing is handed out, and the caller keeps its connection.
    EXPECT_THROW(w.reader.get_data(), platform::TelemetryNotLive);
    writer.write(driving());
    EXPECT_NO_THROW(w.reader.get_data());
    // A hitch shorter than the limit is still a live game.
    w.now += 1.9;
    EXPECT_NO_THROW(w.reader.get_data());
    writer.write(driving());
    w.now += 1.9;
    EXPECT_NO_THROW(w.reader.get_data());
    // The game crashed: the render time stands still for 2 s.
    w.now += 2.0;
    try {
        w.reader.get_data();
        ADD_FAILURE() << "a frozen block read as live";
    } catch (const platform::TelemetryNotLive&) {
        ADD_FAILURE() << "a frozen block must be let go, not waited on";
    } catch (const platform::TelemetryUnavailable&) {
    }
    w.reader.deinit();
    EXPECT_FALSE(w.reader.init()) << "the frozen block was taken again";
    // The game is started again and its plugin writes into the same block: live again.
    writer.write(driving());
    EXPECT_TRUE(w.reader.init());
    EXPECT_NO_THROW(w.reader.get_data());
}

TEST(ReaderLiveness, APausedGameIsNeverFrozen) {
    TelemetryShmWriter writer(unique_name("paused"));
    writer.write(driving());
    writer.raw()[platform::telemetry_layout::PAUSED] = 1;
    Watch w(writer.name());
    ASSERT_TRUE(w.reader.init());
    EXPECT_NO_THROW(w.reader.get_data());  // a game starting up is paused and still
    w.now += 60.0;
    EXPECT_NO_THROW(w.reader.get_data());
    // Unpausing starts the watch afresh instead of calling the game frozen at once.
    writer.raw()[platform::telemetry_layout::PAUSED] = 0;
    w.now += 0.5;
    EXPECT_THROW(w.reader.get_data(), platform::TelemetryNotLive);
    writer.write(driving());
    EXPECT_NO_THROW(w.reader.get_data());
}

// A caller that lets go and connects afresh after every failure still sees the block move.
TEST(ReaderLiveness, ReconnectingCallersSeeTheBlockMove) {
    TelemetryShmWriter writer(unique_name("again"));
    writer.write(driving());
    Watch w(writer.name());
    ASSERT_TRUE(w.reader.init());
    EXPECT_THROW(w.reader.get_data(), platform::TelemetryNotLive);
    w.reader.deinit();
    writer.write(driving());
    ASSERT_TRUE(w.reader.init());
    EXPECT_NO_THROW(w.reader.get_data());
}

}  // namespace
