// A fake Discord for the benchmark drive: listens at the given socket path until SIGTERM and
// keeps <report> up to date with what the tracker sent (connections, activities, the last one).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "fake_discord.h"
#include "test_env.h"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <socket path> <report.json>\n", argv[0]);
        return 2;
    }
    ::signal(SIGTERM, on_signal);
    ::signal(SIGINT, on_signal);
    calvora::test::FakeDiscord discord(argv[1]);
    if (!discord.start()) {
        std::fprintf(stderr, "cannot listen at %s\n", argv[1]);
        return 1;
    }
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto sent = discord.activities();
        const nlohmann::json report = {{"connections", discord.connections()},
                                       {"activities", sent.size()},
                                       {"last", sent.empty() ? nlohmann::json() : sent.back()}};
        calvora::test::write_text(argv[2], report.dump());
    }
    discord.stop();
    return 0;
}
