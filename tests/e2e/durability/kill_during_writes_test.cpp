// Kill -9 at random moments while the real writers run: after every kill, each settings,
// session, outbox and companion file still loads with the programs' own readers, holds the
// values of one single save, and never goes back to an older save than the last kill showed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "real_writers.h"
#include "test_env.h"

extern char** environ;

namespace fs = std::filesystem;
namespace cv = calvora;
namespace t = calvora::test;
namespace dur = calvora::test::durability;
namespace sh = calvora::shared;

namespace {

constexpr int KILLS = 250;

// The writer program with its standard output on a pipe.
struct Writer {
    pid_t pid = -1;
    int out = -1;

    Writer(const sh::Folders& f, long first, int rounds) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
        const std::string program = CALVORA_DURABILITY_WRITER, first_text = std::to_string(first),
                          rounds_text = std::to_string(rounds), prog = f.program.string(), temp = f.temp.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(prog.c_str()),
                                const_cast<char*>(temp.c_str()), const_cast<char*>(first_text.c_str())};
        if (rounds > 0) argv.push_back(const_cast<char*>(rounds_text.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(p[1]);
        out = p[0];
    }
    ~Writer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }

    // Waits for the next byte of output; nothing at the end of the output or after `limit_ms`.
    std::optional<char> next(int limit_ms) {
        pollfd pfd{out, POLLIN, 0};
        if (::poll(&pfd, 1, limit_ms) <= 0) return std::nullopt;
        char c = 0;
        if (::read(out, &c, 1) != 1) return std::nullopt;
        return c;
    }
    // Kills it and returns how many rounds it had finished.
    int kill_now() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        int rounds = 0;
        while (auto c = next(0)) rounds += *c == '.';
        return rounds;
    }
    // Waits for a bounded run to end; its exit status.
    int wait_exit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// What the programs' readers make of the files; rounds are checked for one save each.
struct Seen {
    long settings = -1, session = -1;
};

struct Reader {
    sh::Folders folders;

    // Empty when every file is sound; otherwise what is wrong.
    std::string check(Seen& seen) {
        std::string problems;
        auto problem = [&](const std::string& what) { problems += what + "\n"; };
        // A later kill never shows an older save than an earlier one did.
        auto move_on = [&](long& last, long n, const std::string& file) {
            if (n < last) problem(file + " went back from round " + std::to_string(last) + " to " + std::to_string(n));
            last = std::max(last, n);
        };
        namespace jr = cv::tracker::core::json_read;

        // Settings: parses, and all four values come from the same save.
        {
            dur::FakeContext fresh(folders);
            auto& state = fresh.state;
            auto& ctx = fresh.ctx;
            const auto doc = jr::parse_file(ctx.config_file(), cv::tracker::core::MAX_SETTINGS_FILE_BYTES);
            if (!doc || !doc->is_object()) {
                problem("settings file does not parse: " + t::read_text(ctx.config_file()));
            } else {
                cv::tracker::core::SettingsFile(ctx).load_config();
                const auto n = dur::round_of(state.username.get(), "driver-");
                if (!n || dur::round_of(state.password.get(), "parolă-") != n ||
                    dur::round_of(state.api_token.get(), "token-") != n ||
                    dur::round_of(state.server_url.get(), "http://127.0.0.1:9/round-") != n) {
                    problem("settings file mixes saves: " + t::read_text(ctx.config_file()));
                } else {
                    move_on(seen.settings, *n, "settings file");
                }
            }
        }
        // Session: restores an active job whose every value is of one save.
        {
            dur::FakeContext fresh(folders);
            auto& state = fresh.state;
            auto& ctx = fresh.ctx;
            const auto plan = cv::tracker::core::SessionFile(ctx).load_session_state();
            const auto job = state.job_snapshot();
            const auto n = dur::round_of(job.current_job_sig, "sig-");
            if (!plan.applied || !plan.active_job || !plan.sign_in) {
                problem("session file does not restore: " + t::read_text(ctx.session_file()));
            } else if (!n || dur::round_of(job.current_job_route_key, "route-") != n ||
                       job.job_data.value("round", -1L) != *n || dur::round_of(state.username.get(), "driver-") != n ||
                       dur::round_of(state.password.get(), "parolă-") != n) {
                problem("session file mixes saves: " + t::read_text(ctx.session_file()));
            } else {
                move_on(seen.session, *n, "session file");
            }
        }
        // Outbox: once written it always holds the job of at least one round, whole.
        {
            const fs::path file = folders.program / sh::OUTBOX_FILE_NAME;
            cv::tracker::backend::JobOutbox outbox(file);
            outbox.load(0.0);
            const auto entries = outbox.entries();
            if (entries.empty()) problem("outbox lost its entries: " + t::read_text(file));
            for (const auto& e : entries) {
                const auto n = dur::round_of(e.job_sig, "sig-");
                if (!n || e.job != dur::job_record(*n) || dur::round_of(e.username, "driver-") != n)
                    problem("outbox entry mixes saves: " + e.job.dump());
            }
        }
        // Companion files, both copies: the companion's reader gets a full record.
        for (const fs::path& dir : {folders.program, folders.temp}) {
            const auto telemetry = cv::companion::read_json_object(dir / sh::PHONE_TELEMETRY_FILE_NAME);
            if (!telemetry || !telemetry->contains("speed") || !telemetry->contains("gear"))
                problem("telemetry copy unreadable: " + t::read_text(dir / sh::PHONE_TELEMETRY_FILE_NAME));
            const auto identity = cv::companion::read_json_object(dir / sh::PHONE_IDENTITY_FILE_NAME);
            if (!identity || !identity->contains("username") ||
                dur::round_of(identity->value("username", std::string()), "driver-") !=
                    dur::round_of(identity->value("driver_code", std::string()), "CV-"))
                problem("identity copy unreadable or mixed: " + t::read_text(dir / sh::PHONE_IDENTITY_FILE_NAME));
            const auto position = cv::companion::read_json_object(dir / sh::PHONE_POSITION_FILE_NAME);
            if (!position || !(*position)["x"].is_number() || !(*position)["y"].is_number())
                problem("phone position unreadable: " + t::read_text(dir / sh::PHONE_POSITION_FILE_NAME));
        }
        return problems;
    }
};

std::size_t leftover_temporaries(const sh::Folders& f) {
    std::size_t n = 0;
    for (const fs::path& dir : {f.program, f.temp}) {
        for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".");
    }
    return n;
}

}  // namespace

TEST(KillDuringWrites, EveryFileLoadsWholeAfterEachKill) {
    const fs::path program = t::make_temp_dir("program");
    Reader reader{{program, program, t::make_temp_dir("temp")}};
    Seen seen;

    // One bounded run first, so every file exists before the kills start.
    {
        Writer w(reader.folders, 1, 2);
        ASSERT_GT(w.pid, 0) << "cannot start " << CALVORA_DURABILITY_WRITER;
        ASSERT_EQ(w.wait_exit(), 0);
        ASSERT_EQ(reader.check(seen), "");
        ASSERT_EQ(seen.settings, 2);
    }

    std::mt19937 random(std::random_device{}());
    // A round takes 10 to 100 ms (the settings file and the outbox are flushed to disk): half
    // the kills fall early in the first round, the others anywhere in the first few.
    std::uniform_int_distribution<int> early_us(0, 12000), later_us(0, 100000);
    int rounds_done = 0, kills_before_first_round = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int k = 1; k <= KILLS; ++k) {
        Writer w(reader.folders, static_cast<long>(k) * 1'000'000, 0);
        ASSERT_GT(w.pid, 0);
        ASSERT_EQ(w.next(10000), 'R') << "writer did not start (kill " << k << ")";
        std::this_thread::sleep_for(std::chrono::microseconds(k % 2 ? early_us(random) : later_us(random)));
        const int rounds = w.kill_now();
        rounds_done += rounds;
        kills_before_first_round += rounds == 0;
        const std::string problems = reader.check(seen);
        ASSERT_EQ(problems, "") << "after kill " << k << " (" << rounds << " rounds done)";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d kills in %.1f s; %d rounds finished in all, %d kills inside the first round; "
                "%zu temporary files left behind by killed saves\n",
                KILLS, seconds, rounds_done, kills_before_first_round, leftover_temporaries(reader.folders));
    // Kills landed inside rounds and between them, not only before the first save.
    EXPECT_GT(rounds_done, 0);
    EXPECT_GT(kills_before_first_round, 0);
}
