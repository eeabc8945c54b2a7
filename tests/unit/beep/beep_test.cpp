// Warning tones: the tone tables, and that a missing audio server costs nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "calvora/platform/beep.h"

namespace {

using calvora::platform::Tone;

// Holds the literal values of the tables. The 80 ms pause also matters to the recording test,
// which tells two tones apart only when there is more than 10 ms of quiet between them.
TEST(Beep, ToneTables) {
    const auto warn = calvora::platform::warning_tones(false);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].frequency_hz, 1250);
    EXPECT_EQ(warn[0].duration_ms, 150);
    const auto alarm = calvora::platform::warning_tones(true);
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_EQ(alarm[0].frequency_hz, 600);
    EXPECT_EQ(alarm[0].duration_ms, 350);
    const auto tp = calvora::platform::teleport_tones();
    ASSERT_EQ(tp.size(), 2u);
    EXPECT_EQ(tp[0].frequency_hz, 1200);
    EXPECT_EQ(tp[0].duration_ms, 250);
    EXPECT_EQ(tp[0].pause_after_ms, 80);
    EXPECT_EQ(tp[1].frequency_hz, 800);
    EXPECT_EQ(tp[1].duration_ms, 350);
}

TEST(Beep, NoServerIsQuietAndFast) {
    // The test main gives us a private runtime folder with no PulseAudio socket in it.
    ::unsetenv("PULSE_SERVER");
    // With a real server the tones would be played, and neither the failure nor the time limit
    // below would hold.
    if (calvora::platform::audio_server_available()) GTEST_SKIP() << "a system PulseAudio socket exists";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(calvora::platform::play_tones(calvora::platform::warning_tones(true)));
    calvora::platform::JoiningLauncher launcher;
    // Even turns ask for the over-limit tone: three of those and two plain warnings. With the
    // teleport sound that makes the six starts expected below.
    for (int i = 0; i < 5; ++i) calvora::platform::play_warning_sound(i % 2 == 0, launcher);
    calvora::platform::play_teleport_sound(launcher);
    launcher.join_all();
    EXPECT_EQ(launcher.started(), 6u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    // The limit is shorter than a single over-limit tone of 350 ms, so playing or waiting out even
    // one would break it.
    EXPECT_LT(ms, 200) << "the tones must not wait for a server that is not there";
}

TEST(Beep, UnreachableServerFailsQuietly) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/calvora/pulse/native", 1);
    // True although nothing listens at that path, so the answer is no proof of a connection; the
    // failure has to come from play_tones itself.
    EXPECT_TRUE(calvora::platform::audio_server_available());
    EXPECT_FALSE(calvora::platform::play_tones({Tone{440, 50, 0}}));
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
