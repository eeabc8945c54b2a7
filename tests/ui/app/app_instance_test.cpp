// The real calvora_tracker on a private X display (Xvfb + openbox): one instance per session
// (a second start raises the first and leaves with 0; a lock holder without a window is
// ended), and the window's place on the screen.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/desktop_windows.h"
#include "test_env.h"
#include "x_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using calvora::test::XDisplay;

// A copy of the program in a folder of its own (its install and program folder).
fs::path install_copy() {
    const fs::path dir = calvora::test::make_temp_dir("tracker-install");
    fs::copy_file(calvora::test::build_bin_dir() / "calvora_tracker", dir / "calvora_tracker");
    // The settings point at a closed local port so nothing waits on the network.
    calvora::test::write_text(dir / "tracker_config.json",
                              "{\"api_url\": \"http://127.0.0.1:9\", \"username\": \"\", \"password\": \"\"}");
    return dir;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::vector<calvora::platform::WindowInfo> tracker_windows() {
    std::vector<calvora::platform::WindowInfo> out;
    for (auto& w : calvora::platform::list_top_level_windows())
        if (w.title.find("Calvora Tracker") != std::string::npos) out.push_back(w);
    return out;
}

std::optional<calvora::platform::WindowInfo> wait_window(std::chrono::milliseconds timeout) {
    std::optional<calvora::platform::WindowInfo> found;
    calvora::test::wait_until(
        [&] {
            auto ws = tracker_windows();
            if (!ws.empty() && ws[0].visible) found = ws[0];
            return found.has_value();
        },
        timeout);
    if (!found) return found;
    // Let the start-up raise (200 ms) and its topmost spell (400 ms more) pass, then read the
    // window again: the toolkit may have replaced the native window on the way.
    std::this_thread::sleep_for(1200ms);
    found.reset();
    calvora::test::wait_until(
        [&] {
            auto ws = tracker_windows();
            if (!ws.empty() && ws[0].visible) found = ws[0];
            return found.has_value();
        },
        timeout);
    return found;
}

bool iconic(const XDisplay& x, unsigned long id) {
    return x.run("xprop -id " + std::to_string(id) + " WM_STATE | grep -q Iconic") == 0;
}

class TrackerOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.error();
        dir = install_copy();
    }
    void TearDown() override {
        for (pid_t p : started) stop(p);
        calvora::test::wait_until([] { return tracker_windows().empty(); }, 5s);
    }
    pid_t start_tracker(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {(dir / "calvora_tracker").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t p = spawn(argv, dir);
        started.push_back(p);
        return p;
    }

    XDisplay& x = XDisplay::shared();
    fs::path dir;
    std::vector<pid_t> started;
};

TEST_F(TrackerOnDisplay, SecondStartRaisesTheMinimisedFirstAndLeavesWithZero) {
    start_tracker();
    const auto first = wait_window(15s);
    ASSERT_TRUE(first) << "the first tracker shows no window";
    ASSERT_EQ(x.run("xdotool windowminimize " + std::to_string(first->id)), 0);
    ASSERT_TRUE(calvora::test::wait_until([&] { return iconic(x, first->id); }, 5s));

    const pid_t second = start_tracker();
    EXPECT_EQ(wait_exit(second, 15s), 0);
    EXPECT_TRUE(calvora::test::wait_until([&] { return !iconic(x, first->id); }, 5s))
        << "the running tracker's window is restored";
    std::this_thread::sleep_for(500ms);
    std::size_t windows = 0;
    calvora::test::wait_until([&] { return (windows = tracker_windows().size()) > 0; }, 3s);
    EXPECT_EQ(windows, 1u) << "the second start makes no window of its own";
    EXPECT_EQ(::kill(started[0], 0), 0) << "the first tracker keeps running";
}

TEST_F(TrackerOnDisplay, LockHolderWithoutWindowIsEndedAndStartGoesOn) {
    // A process that calls itself calvora_tracker and holds the lock, but shows nothing.
    const fs::path lock_dir = calvora::test::runtime_dir() / "calvora";
    fs::create_directories(lock_dir);
    fs::permissions(lock_dir, fs::perms::owner_all);
    const fs::path lock = lock_dir / "Calvora_Tracker_SingleInstance.lock";
    const pid_t holder = spawn({"/bin/bash", "-c", "exec -a calvora_tracker flock -o '" + lock.string() + "' sleep 30"},
                               dir);
    started.push_back(holder);
    ASSERT_TRUE(calvora::test::wait_until([&] { return fs::exists(lock); }, 5s));
    std::this_thread::sleep_for(200ms);

    start_tracker();
    EXPECT_TRUE(wait_window(20s)) << "start-up goes on after the stale holder is ended";
    EXPECT_TRUE(wait_exit(holder, 5s).has_value()) << "the stale holder was ended";
}

TEST_F(TrackerOnDisplay, WindowIsCentredOnTheScreen) {
    start_tracker();
    const auto w = wait_window(15s);
    ASSERT_TRUE(w);
    // The frame's outer corner, as the window manager placed it: (1280-980)/2, (1024-710)/2.
    std::string out;
    const fs::path file = calvora::test::make_temp_dir("geom") / "frame.txt";
    ASSERT_EQ(x.run("xwininfo -frame -id " + std::to_string(w->id) + " > '" + file.string() + "'"), 0);
    out = calvora::test::read_text(file);
    // "-geometry WxH+X+Y" is the frame's place as the window manager keeps it.
    EXPECT_NE(out.find("-geometry 980x710+150+157"), std::string::npos) << out;
}

}  // namespace

TEST_F(TrackerOnDisplay, AutostartArgumentStartsTheWindowMinimised) {
    start_tracker({"--minimized"});
    std::optional<calvora::platform::WindowInfo> window;
    ASSERT_TRUE(calvora::test::wait_until(
        [&] {
            const auto ws = tracker_windows();
            if (!ws.empty()) window = ws[0];
            return window.has_value();
        },
        15s))
        << "the tracker shows no window";
    EXPECT_TRUE(calvora::test::wait_until([&] { return iconic(x, window->id); }, 5s)) << "the window is not minimised";
    // The start-up raise (200 ms, then 400 ms on top) is not run for it: still minimised later.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(iconic(x, window->id)) << "something brought the window up";
    EXPECT_NE(calvora::platform::foreground_window(), window->id);
}
