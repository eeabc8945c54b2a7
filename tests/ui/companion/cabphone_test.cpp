// The real cabphone under Xvfb with openbox and xcompmgr, run from a folder of its own:
// the window appears at its place with the relayed data, a second start hands over through
// the toggle flag and exits 0, the toggle flag shows it again, the close flag ends it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include "test_env.h"
#include "x_display.h"

extern char** environ;

namespace calvora::test {
namespace {

namespace fs = std::filesystem;

struct Started {
    pid_t pid = -1;
    fs::path err;
};

Started start(const fs::path& dir) {
    Started r;
    r.err = dir / ("stderr-" + std::to_string(::time(nullptr)) + "-" + std::to_string(::rand()) + ".txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string exe = (dir / "cabphone").string();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn(&r.pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

// Exit code, or -1 when it did not end in time.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path install_copy(bool with_page) {
    const fs::path dir = make_temp_dir("cabphone");
    fs::copy_file(build_bin_dir() / "cabphone", dir / "cabphone");
    fs::copy_file(build_bin_dir() / "libcalvora_assistant.so", dir / "libcalvora_assistant.so");
    if (with_page) fs::copy(build_bin_dir() / "phone", dir / "phone", fs::copy_options::recursive);
    return dir;
}

class CabphoneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);  // CI runs as root
    }
    fs::path log_file() const { return runtime_dir() / "calvora" / "cabphone.log"; }
    bool visible(const XDisplay& x) const {
        return x.run("xdotool search --onlyvisible --name '^Calvora Phone$' >/dev/null 2>&1") == 0;
    }
};

TEST_F(CabphoneTest, WithoutThePageItEndsWithOne) {
    const fs::path dir = install_copy(false);
    const Started r = start(dir);
    EXPECT_EQ(wait_exit(r.pid, std::chrono::seconds(20)), 1);
    EXPECT_EQ(read_text(r.err), "phone UI not found in " + (dir / "phone").string() + "\n");
    EXPECT_NE(read_text(log_file()).find("] ERROR: phone UI not found in " + (dir / "phone").string() + "\n"),
              std::string::npos);
}

TEST_F(CabphoneTest, ShowsRelaysHandsOverAndCloses) {
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.error();
    const fs::path dir = install_copy(true);
    write_text(dir / "phone_telemetry.json",
               R"({"speed": 77.3, "gear": "D9", "username": "ion", "points": 12, "cargo": "O\u021bel", "origin": "Arad", )"
               R"("destination": "Cluj", "remaining_km": 245.0, "has_job": true, "fuel": 300.0, "fuel_capacity": 600.0, )"
               R"("sdk_connected": true})");
    write_text(dir / "phone_identity.json",
               R"({"api_url": "http://127.0.0.1:9/api", "token": "tok", "username": "ion.popescu", )"
               R"("driver_code": "CV-ION", "points": 12, "logged_in": true})");
    const Started r = start(dir);
    // Never leave the companion running after a failed check.
    std::shared_ptr<void> reaper(nullptr, [&](void*) {
        if (::waitpid(r.pid, nullptr, WNOHANG) == 0) {
            ::kill(r.pid, SIGKILL);
            ::waitpid(r.pid, nullptr, 0);
        }
    });
    ASSERT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(60))) << read_text(log_file());

    // Its place on a 1280 x 1024 screen: 20 px from the right, 60 px from the bottom.
    ASSERT_EQ(x.run("xdotool search --onlyvisible --name '^Calvora Phone$' getwindowgeometry > " +
                    (dir / "geometry.txt").string()), 0);
    const std::string geometry = read_text(dir / "geometry.txt");
    EXPECT_NE(geometry.find("Position: 1000,410"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 260x554"), std::string::npos) << geometry;

    // The relay merged the tracker's file into the frame the page and the server see.
    std::smatch m;
    const std::string log = read_text(log_file());
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Static server started on port (\\d+)"))) << log;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    ASSERT_TRUE(wait_until([&] {
        auto res = c.Get("/api/telemetry");
        return res && res->body.find("\"cargo\": \"Oțel\"") != std::string::npos;
    }, std::chrono::seconds(10)));
    EXPECT_NE(log.find("] Creating window at (1000, 410) size 260x554\n"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return read_text(log_file()).find("Transparency registered after attempt") != std::string::npos; },
                           std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the page paint for the picture
    const fs::path shots = build_bin_dir().parent_path() / "page-shots";
    fs::create_directories(shots);
    x.run("import -window root " + (dir / "screen.png").string() + " && convert " + (dir / "screen.png").string() +
          " -crop 300x600+980+400 " + (shots / "cabphone.png").string());

    // A second start hands over to this one and ends with 0; this one hides.
    const Started second = start(dir);
    EXPECT_EQ(wait_exit(second.pid, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(wait_until([&] { return !visible(x); }, std::chrono::seconds(5)));
    EXPECT_NE(read_text(log_file()).find("Live instance detected! Writing TOGGLE_FLAG and exiting."), std::string::npos);

    // The tracker's toggle flag shows it again; a flag within 0.15 s of the last toggle is
    // swallowed by design, so leave that time first.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    write_text(runtime_dir() / "calvora" / "cv_phone_toggle.flag", "toggle");
    EXPECT_TRUE(wait_until([&] { return visible(x); }, std::chrono::seconds(5)));
    EXPECT_FALSE(fs::exists(runtime_dir() / "calvora" / "cv_phone_toggle.flag"));

    // The close flag ends it at once with 0.
    write_text(runtime_dir() / "calvora" / "cv_phone_close.flag", "close");
    const int code = wait_exit(r.pid, std::chrono::seconds(5));
    if (code == -1) ::kill(r.pid, SIGKILL);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(runtime_dir() / "calvora" / "cv_phone_close.flag"));
}

}  // namespace
}  // namespace calvora::test
