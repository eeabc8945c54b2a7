// The warning tones against a private PulseAudio server with a null sink: while a tone plays,
// the tracker's stream is a sink input of that server, and what reaches the sink's monitor is a
// tone of the stated pitch and length.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/beep.h"
#include "pulse_server.h"
#include "test_env.h"

// Plays the real tones against a sound server of the test's own and observes them from outside the
// tone code in two ways. One test polls the JSON that pactl prints, to see a stream come and go
// while a launcher plays the tone in the background. The other has parec write the sink's monitor
// to a file and cuts the samples into bursts, one for each tone. There the order matters: the
// recorder must be attached before the tone starts and ended before its file is read.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using calvora::platform::Tone;
using calvora::test::PulseServer;

// Gives an array in every case: if pactl can't run, prints nothing or prints something other than
// a JSON array, the result is empty, so callers can loop over it without a check.
nlohmann::json pactl_list(const char* what) {
    std::string out;
    const std::string cmd = std::string("pactl --format=json list ") + what + " 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    auto j = nlohmann::json::parse(out.empty() ? "[]" : out, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
}

// Records the null sink's monitor (mono, 44.1 kHz, s16) into a file until stopped.
class MonitorRecorder {
public:
    // Success here means that the process was spawned, not that it records yet, so the caller must
    // still wait for its stream to show up on the server.
    explicit MonitorRecorder(const fs::path& file) : m_file(file) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Opened in the child as its standard output, so the parent holds no descriptor of the
        // file.
        posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Rate, sample format and channel count must stay in step with bursts(), which reads the
        // file as bare 16-bit samples at 44100 per second.
        std::vector<std::string> args = {"parec", std::string("--device=") + PulseServer::MONITOR_SOURCE,
                                         "--raw", "--format=s16le", "--rate=44100", "--channels=1",
                                         "--latency-msec=20"};
        // These are pointers into the strings of args, which must neither change nor go away
        // before the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A failed spawn may leave any value in the pid, and stop() would then signal it; -1 marks
        // that there is no child.
        if (posix_spawnp(&m_pid, "parec", &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // An ASSERT that leaves the test early still ends and reaps parec this way. After an explicit
    // stop() the child is left alone and the file is merely read again.
    ~MonitorRecorder() { stop(); }
    bool started() const { return m_pid > 0; }
    // Waits for the child to exit before reading, so nothing is still being written to the file.
    std::vector<int16_t> stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            // Once reaped, the pid may be given to another process, so a second call must not
            // signal it.
            m_pid = -1;
        }
        std::ifstream in(m_file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Halving drops an odd last byte: 5 bytes give 2 samples, and 4 bytes are copied.
        std::vector<int16_t> pcm(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
        return pcm;
    }

private:
    fs::path m_file;
    pid_t m_pid = -1;
};

// The stretches of sound in a recording (samples above a small level), with their pitch from
// the count of rising zero crossings.
struct Burst {
    double ms = 0.0;
    double hz = 0.0;
};

// Skips quiet samples, then follows the sound until it has been quiet for GAP samples or the
// recording ends. The length runs from the first to the last loud sample, so the quiet that ends a
// burst is not counted in it.
std::vector<Burst> bursts(const std::vector<int16_t>& pcm) {
    constexpr int RATE = 44100;
    constexpr int LOUD = 2000;
    // That is 441 samples. A 600 Hz sine peaks about every 37 samples and so never breaks up,
    // while the 80 ms pause between the teleport tones, 3528 samples, splits them.
    constexpr int GAP = RATE / 100;  // 10 ms of quiet ends a burst (the sine crosses zero often)
    std::vector<Burst> out;
    std::size_t i = 0;
    while (i < pcm.size()) {
        while (i < pcm.size() && std::abs(pcm[i]) < LOUD) ++i;
        if (i >= pcm.size()) break;
        const std::size_t start = i;
        std::size_t last_loud = i;
        int crossings = 0;
        for (; i < pcm.size() && i - last_loud < GAP; ++i) {
            if (std::abs(pcm[i]) >= LOUD) last_loud = i;
            // The check against start also keeps the index from going below zero when the
            // recording begins loud.
            if (i > start && pcm[i - 1] < 0 && pcm[i] >= 0) ++crossings;
        }
        // Both end samples count, hence the + 1. A 150 ms tone at 1250 Hz has about 6615 samples
        // and 187 crossings, which gives roughly 1247 Hz.
        const double seconds = static_cast<double>(last_loud - start + 1) / RATE;
        // Clicks of 20 ms or less are dropped, so they don't upset the count of tones.
        if (seconds > 0.02) out.push_back({seconds * 1000.0, crossings / seconds});
    }
    return out;
}

// A new fixture object is made for each test, so each has a server of its own; a failed ASSERT in
// SetUp skips the test body.
class BeepOnNullSink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pulse.ok()) << "private PulseAudio did not start";
        ASSERT_TRUE(calvora::platform::audio_server_available());
    }
    PulseServer m_pulse;
};

TEST_F(BeepOnNullSink, StreamAppearsWhileTheToneIsPlayingAndGoesAfterwards) {
    calvora::platform::JoiningLauncher launcher;
    std::atomic<bool> seen{false};
    std::string sink_of_stream;
    std::thread watcher([&] {
        // A sink input names its sink by index only, so this list is needed to turn the index into
        // a name.
        const auto sinks = pactl_list("sinks");
        calvora::test::wait_until(
            [&] {
                for (const auto& in : pactl_list("sink-inputs")) {
                    if (in["properties"].value("application.name", "") != "Calvora Tracker") continue;
                    // The fallbacks -1 and -2 differ on purpose: an input without a sink must not
                    // match a sink without an index.
                    const auto idx = in.value("sink", -1);
                    for (const auto& s : sinks)
                        if (s.value("index", -2) == idx) sink_of_stream = s.value("name", "");
                    // Ends both the polling and the loop that repeats the tone; it is atomic
                    // because two threads use it.
                    seen = true;
                }
                return seen.load();
            },
            std::chrono::seconds(10));
    });
    // The long over-limit tone, repeated, so a slow poll under load still meets a stream.
    for (int i = 0; i < 6 && !seen; ++i) {
        calvora::platform::play_warning_sound(true, launcher);
        launcher.join_all();
    }
    // The join comes before sink_of_stream is read, since that string has no lock of its own. The
    // watcher gives up after 10 seconds, so this ends even if no stream appears.
    watcher.join();
    EXPECT_TRUE(seen) << "no sink input from the tracker while the tone played";
    EXPECT_EQ(sink_of_stream, PulseServer::SINK_NAME);
    // Polled, because the server may list the stream for a moment after the tone.
    EXPECT_TRUE(calvora::test::wait_until(
        [] {
            for (const auto& in : pactl_list("sink-inputs"))
                if (in["properties"].value("application.name", "") == "Calvora Tracker") return false;
            return true;
        },
        std::chrono::seconds(10)))
        << "the stream stays after the tone";
}

// Expects what the tone tables say, so a changed table is followed here; the fixed numbers are
// held by the ToneTables test.
TEST_F(BeepOnNullSink, TonesHaveTheirPitchAndLength) {
    struct Case {
        const char* name;
        std::vector<Tone> tones;
    };
    const Case cases[] = {
        {"warning", calvora::platform::warning_tones(false)},
        {"over limit", calvora::platform::warning_tones(true)},
        {"teleport", calvora::platform::teleport_tones()},
    };
    const fs::path dir = calvora::test::make_temp_dir("beep-rec");
    for (const Case& c : cases) {
        MonitorRecorder rec(dir / (std::string(c.name) + ".raw"));
        ASSERT_TRUE(rec.started());
        // Recording runs once its stream is attached to the monitor.
        ASSERT_TRUE(calvora::test::wait_until([] { return !pactl_list("source-outputs").empty(); },
                                              std::chrono::seconds(10)));
        EXPECT_TRUE(calvora::platform::play_tones(c.tones)) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the last samples reach the file
        const std::vector<Burst> heard = bursts(rec.stop());
        // Must be fatal, as the loop below uses one index for both lists.
        ASSERT_EQ(heard.size(), c.tones.size()) << c.name;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            // For 1250 Hz the 3 % is 37.5 Hz; one crossing more or less in 150 ms shifts the
            // result by only about 7 Hz.
            EXPECT_NEAR(heard[i].hz, c.tones[i].frequency_hz, c.tones[i].frequency_hz * 0.03) << c.name << " tone " << i;
            EXPECT_NEAR(heard[i].ms, c.tones[i].duration_ms, 25.0) << c.name << " tone " << i;
        }
    }
}

}  // namespace
