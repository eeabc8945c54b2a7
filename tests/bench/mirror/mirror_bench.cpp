// The mirror plugin's cost and latency under Wine: the game host writes 2000 frames at 200 Hz,
// stamping each with Wine's performance counter (CLOCK_MONOTONIC_RAW in 100 ns units) just
// before the frame-end callbacks; this side spins on the mapped /SCSTelemetry for each new stamp
// and takes the time it became visible. The host prints the time of its frame-end callbacks (the
// mirror's copy). Run by hand (label bench).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "calvora/platform/telemetry_reader.h"
#include "test_env.h"
#include "wine_game.h"

namespace {

using namespace std::chrono_literals;
namespace L = calvora::platform::telemetry_layout;
constexpr std::size_t BENCH_STAMP = L::BLOCK_SIZE - 8;

std::int64_t raw_ticks() {  // the clock Wine's performance counter reads, in its 100 ns units
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

TEST(MirrorBench, FrameToLinuxReaderLatencyAndCopyCost) {
    ::shm_unlink("/SCSTelemetry");
    const auto dir = calvora::test::make_temp_dir("mirror-bench");
    calvora::test::WineGame game(dir);
    ASSERT_TRUE(game.ok()) << game.error();
    ASSERT_TRUE(game.add_mirror_plugin());
    ASSERT_TRUE(game.start(std::vector<std::string>{"--bench", "2000"})) << game.error();

    int fd = -1;
    ASSERT_TRUE(calvora::test::wait_until(
        [&] {
            struct stat st {};
            fd = ::shm_open("/SCSTelemetry", O_RDONLY, 0);
            if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(L::BLOCK_SIZE)) return true;
            if (fd >= 0) ::close(fd);
            fd = -1;
            return false;
        },
        60s))
        << game.output();
    const auto* block = static_cast<const unsigned char*>(::mmap(nullptr, L::BLOCK_SIZE, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(block, MAP_FAILED);

    std::vector<double> latency_us;
    std::int64_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (latency_us.size() < 1900 && std::chrono::steady_clock::now() < deadline) {
        std::int64_t stamp;
        std::memcpy(&stamp, block + BENCH_STAMP, sizeof stamp);
        if (stamp != last && stamp != 0) {
            const std::int64_t seen = raw_ticks();
            if (last != 0) latency_us.push_back(static_cast<double>(seen - stamp) / 10.0);
            last = stamp;
        }
    }
    ::munmap(const_cast<unsigned char*>(block), L::BLOCK_SIZE);
    ::close(fd);
    ASSERT_TRUE(game.wait(60s).has_value());
    ASSERT_GT(latency_us.size(), 1000u) << game.output();
    std::sort(latency_us.begin(), latency_us.end());
    std::printf("frame written in Wine -> visible to a Linux reader, %zu frames: median %.1f us, p95 %.1f us, "
                "max %.1f us\n",
                latency_us.size(), latency_us[latency_us.size() / 2], latency_us[latency_us.size() * 95 / 100],
                latency_us.back());
    std::printf("%s", game.output().c_str());
    EXPECT_NE(game.output().find("frame-end callbacks"), std::string::npos);
}

}  // namespace
