// set_audio_volume against a private PulseAudio server: the companion's streams (a player
// whose binary is named after it) change, another program's stream does not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "calvora/companion/bridge.h"
#include "pulse_server.h"
#include "test_env.h"

// Checks the volume call by its effect on a live server: two players run side by side, and pactl
// shows the level and mute of each after every call. Streams are told apart by the name of the
// binary that opened them, so the players are copies of one program under different names. A
// second test points the call at a socket that does not exist and looks for the error in the log.
extern char** environ;

namespace calvora::companion {
namespace {

namespace fs = std::filesystem;

// Starts a copy of pacat named `name` that plays silence until killed.
int start_player(const fs::path& dir, const std::string& name) {
    const fs::path exe = dir / name;
    fs::copy_file("/usr/bin/pacat", exe, fs::copy_options::overwrite_existing);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Endless zero samples on standard input keep the stream open, and silent.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);
    std::string a0 = exe.string(), a1 = "--playback", a2 = "--raw";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

nlohmann::json sink_inputs() {
    std::string out;
    if (FILE* p = ::popen("pactl --format=json list sink-inputs 2>/dev/null", "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return nlohmann::json::parse(out.empty() ? "[]" : out, nullptr, false);
}

// Returns null when no stream matches; indexing that gives null again, so a missing stream shows
// up as a failed comparison.
nlohmann::json stream_of(const std::string& binary) {
    for (const auto& s : sink_inputs()) {
        if (s["properties"].value("application.process.binary", "") == binary) return s;
    }
    return nullptr;
}

TEST(AudioVolume, SetsLevelAndMuteOnTheCompanionsStreamsOnly) {
    test::PulseServer pulse;
    ASSERT_TRUE(pulse.ok());
    const fs::path dir = test::make_temp_dir("players");
    const int mine = start_player(dir, "cabphone-sound");
    const int other = start_player(dir, "otherapp");
    // Spawning returns before the players have connected, and a call made too early would find no
    // stream to change.
    ASSERT_TRUE(test::wait_until([] { return sink_inputs().size() == 2; }, std::chrono::seconds(10)));
    DebugLog log(dir / "cabphone.log");

    // Levels above 1 are capped: 1.7 ends as 65536, which is PulseAudio's 100 %. The result is the
    // number of streams changed, here one of two.
    EXPECT_EQ(set_audio_volume(1.7, true, &log), 1);
    nlohmann::json s = stream_of("cabphone-sound");
    EXPECT_EQ(s["mute"], true);
    EXPECT_EQ(s["volume"]["front-left"]["value"], 65536);
    EXPECT_EQ(stream_of("otherapp")["mute"], false);

    // Below zero the level is held at 0, and the same call must also lift the mute set before.
    EXPECT_EQ(set_audio_volume(-0.2, false, &log), 1);
    s = stream_of("cabphone-sound");
    EXPECT_EQ(s["mute"], false);
    EXPECT_EQ(s["volume"]["front-left"]["value"], 0);
    EXPECT_EQ(stream_of("otherapp")["volume"]["front-left"]["value"], 65536);

    for (int pid : {mine, other}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_FALSE(fs::exists(log.file()));  // nothing went wrong, nothing logged
}

TEST(AudioVolume, NoSoundServerIsLogged) {
    const fs::path dir = test::make_temp_dir("nopulse");
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
    DebugLog log(dir / "cabphone.log");
    // With no server, no stream is changed, and the call returns 0 instead of throwing.
    EXPECT_EQ(set_audio_volume(0.5, false, &log), 0);
    ::unsetenv("PULSE_SERVER");
    EXPECT_NE(test::read_text(log.file()).find("] set_audio_volume error: "), std::string::npos);
}

}  // namespace
}  // namespace calvora::companion
