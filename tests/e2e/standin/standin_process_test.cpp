// The real calvora-backend-standin program: started on a free port that it reports in a
// file, driven by admin commands run as separate processes while it serves, stopped by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "test_env.h"

// Two tests run the program as a child process and judge it by exit code, captured output and HTTP
// replies. A child is started without waiting, its output goes to files, and a separate step reaps
// it; short commands chain these steps, while the long-lived server is left running so the test
// can talk to it in between. The server and the admin commands are given the same database file,
// which is how a command run in one process changes the replies of the other.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using calvora::test::read_text;

fs::path program() { return calvora::test::build_bin_dir() / "calvora-backend-standin"; }

// The -1 default matches what wait_exit returns for a killed child, so an unset result can't pass
// for success.
struct ProgramRun {
    int exit_code = -1;
    std::string out, err;
};

// Returns as soon as the child is started; the caller must reap the pid with wait_exit. Files
// rather than pipes take the output, so a chatty child can't block on a full pipe and a test can
// read the text while the child still runs.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A child that reads standard input gets end of file at once instead of waiting on the test's
    // terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all{program().string()};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of `all`, so `all` must be complete before the pointers are
    // taken and must outlive the spawn call. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The exit code, or -1 when the process had to be killed after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, which keeps the polling going; it
    // returns the pid once, when the child is reaped and `status` is filled.
    const bool ended = calvora::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // Death by signal maps to 128 plus its number, as in a shell: an unhandled SIGTERM (15) gives
    // 143, so it can't be mistaken for a normal exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads both files only after the child has ended, so the text is complete. Suits commands that
// end by themselves; one that keeps running is killed after 30 seconds and yields -1.
ProgramRun run(const std::vector<std::string>& args) {
    const fs::path d = calvora::test::make_temp_dir("run");
    ProgramRun r;
    r.exit_code = wait_exit(spawn(args, d / "out", d / "err"));
    r.out = read_text(d / "out");
    r.err = read_text(d / "err");
    return r;
}

// The steps share one server, database and login token, so their order matters: each admin state
// is undone or used up before the final request expects 200 again.
TEST(StandinProgram, ServesOnAReportedPortObeysAdminCommandsAndStopsOnSigterm) {
    const fs::path dir = calvora::test::make_temp_dir("standin-e2e");
    const std::string db = (dir / "backend.db").string();
    const fs::path port_file = dir / "port";
    const pid_t server = spawn({"--db", db, "serve", "--listen", "127.0.0.1:0", "--port-file", port_file.string(),
                                "--seed-driver", "demo:parola-demo", "--stt-transcript", "bună ziua"},
                               dir / "out", dir / "err");
    ASSERT_TRUE(calvora::test::wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(30)))
        << read_text(dir / "err");
    // The port file's existence says nothing about standard output, so the exact comparison below
    // needs its own wait for the listening line.
    ASSERT_TRUE(calvora::test::wait_until([&] { return read_text(dir / "out").find("listening") != std::string::npos; },
                                          std::chrono::seconds(10)));
    const int port = std::stoi(read_text(port_file));
    ASSERT_GT(port, 0);
    // Compares the whole output, so an extra line fails too; the seeding line shows the name but
    // not the password.
    EXPECT_EQ(read_text(dir / "out"), "seeded driver demo\ncalvora-backend-standin listening on http://127.0.0.1:" +
                                          std::to_string(port) + " (database " + db + ")\n");

    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto login = c.Post("/api/tracker_auth.php", R"({"username":"demo","password":"parola-demo","client_version":"7.5.1"})",
                        "application/json");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    const std::string token = json::parse(login->body)["token"];
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    const std::string hb = json{{"token", token}, {"username", "demo"}, {"is_in_game", 0}}.dump();
    // The baseline: the same token and body are sent again below, so a different status comes from
    // the admin command in between.
    EXPECT_EQ(c.Post("/api/tracker_status.php", auth, hb, "application/json")->status, 200);

    // Admin commands from other processes, on the same file, while it serves.
    EXPECT_EQ(run({"--db", db, "maintenance", "on"}).exit_code, 0);
    auto m = c.Post("/api/tracker_status.php", auth, hb, "application/json");
    EXPECT_EQ(m->status, 503);
    EXPECT_EQ(json::parse(m->body)["code"], "tracker_maintenance");
    EXPECT_EQ(run({"--db", db, "maintenance", "off"}).exit_code, 0);
    EXPECT_EQ(run({"--db", db, "driver", "ban", "demo", "--message", "Cont închis."}).exit_code, 0);
    auto banned = c.Post("/api/tracker_status.php", auth, hb, "application/json");
    EXPECT_EQ(banned->status, 403);
    EXPECT_EQ(json::parse(banned->body)["code"], "banned");
    EXPECT_EQ(run({"--db", db, "driver", "restore", "demo"}).exit_code, 0);
    EXPECT_EQ(run({"--db", db, "fault", "set", "tracker_status.php", "--drop", "--count", "1"}).exit_code, 0);
    // A dropped request has no HTTP response, so the result itself converts to false. The count of
    // 1 is then used up, and the next identical request gets 200.
    EXPECT_FALSE(c.Post("/api/tracker_status.php", auth, hb, "application/json"));
    EXPECT_EQ(c.Post("/api/tracker_status.php", auth, hb, "application/json")->status, 200);

    // The speech services of the demo.
    auto stt = c.Post("/speech-api/v2/recognize?output=json&lang=ro-RO&key=k", std::string("fLaC") + std::string(64, '\0'),
                      "audio/x-flac; rate=16000");
    ASSERT_TRUE(stt);
    // The audio is just a marker and 64 zero bytes, so the expected text is the one given by
    // --stt-transcript at start.
    EXPECT_NE(stt->body.find("\"transcript\":\"bună ziua\""), std::string::npos) << stt->body;
    auto tts = c.Get("/translate_tts?ie=UTF-8&tl=ro&client=tw-ob&q=Drum%20bun");
    ASSERT_TRUE(tts);
    EXPECT_EQ(tts->status, 200);
    EXPECT_EQ(tts->get_header_value("Content-Type"), "audio/mpeg");

    ASSERT_EQ(::kill(server, SIGTERM), 0);
    // Exit code 0 shows that the server ended normally on the signal, and waiting first means the
    // log read next is final.
    EXPECT_EQ(wait_exit(server), 0);
    const std::string log = read_text(dir / "err");
    EXPECT_NE(log.find("POST /api/tracker_status.php 503"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /api/tracker_status.php dropped"), std::string::npos) << log;
    // Neither the password nor the login token may reach the log, though both were sent in
    // requests.
    EXPECT_EQ(log.find("parola-demo"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(StandinProgram, HelpAndClearErrors) {
    const ProgramRun help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: calvora-backend-standin"), std::string::npos);

    const fs::path dir = calvora::test::make_temp_dir("standin-err");
    // /proc/version is a regular file, so no database can be created beneath it, whatever rights
    // the test runs with.
    const ProgramRun bad_db = run({"--db", "/proc/version/db", "driver", "list"});
    EXPECT_EQ(bad_db.exit_code, 1);
    EXPECT_NE(bad_db.err.find("cannot open database /proc/version/db"), std::string::npos) << bad_db.err;

    // The port in use by another server: a clear refusal, not a silent exit.
    httplib::Server other;
    // Binding is enough to hold the port while `other` lives; it never has to serve a request.
    const int taken = other.bind_to_any_port("127.0.0.1");
    const ProgramRun clash = run({"--db", (dir / "a.db").string(), "serve", "--listen", "127.0.0.1:" + std::to_string(taken)});
    // Had the program started serving instead, run would have killed it at the time limit and
    // returned -1.
    EXPECT_EQ(clash.exit_code, 1);
    EXPECT_NE(clash.err.find("cannot listen on 127.0.0.1:" + std::to_string(taken)), std::string::npos) << clash.err;
}

}  // namespace
