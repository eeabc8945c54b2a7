// Process list, image-name rule, exact program match, kill and loaded modules against real
// processes started by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>

#include "calvora/platform/processes.h"
#include "process_helpers.h"
#include "test_env.h"

namespace plat = calvora::platform;
namespace t = calvora::test;

namespace {

std::optional<plat::ProcessInfo> find_pid(int pid) {
    auto list = plat::list_processes();
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

}  // namespace

TEST(ProcessImageName, LastComponentOfArgv0ElseComm) {
    const struct {
        const char* argv0;
        const char* comm;
        const char* want;
    } cases[] = {
        {"/usr/bin/Firefox", "firefox-bin", "firefox"},
        {"Z:\\games\\ETS2\\bin\\win_x64\\eurotrucks2.exe", "eurotrucks2.exe", "eurotrucks2.exe"},
        {"C:/Program Files/AmTrucks.EXE", "AmTrucks.exe", "amtrucks.exe"},
        {"eurotrucks2", "eurotrucks2", "eurotrucks2"},
        {"", "kworker/0:1", "kworker/0:1"},
        {"/usr/lib/dir/", "Helper", "helper"},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::image_name_from(c.argv0, c.comm), c.want) << c.argv0;
}

TEST(ProcessImageName, OwnProgramsMatchExactlyNeverBySubstring) {
    const struct {
        const char* image;
        const char* program;
        bool want;
    } cases[] = {
        {"calvora_tracker", "calvora_tracker", true},  {"Calvora_Tracker.EXE", "calvora_tracker", true},
        {"calvora_tracker_tests", "calvora_tracker", false}, {"old_calvora_tracker", "calvora_tracker", false},
        {"calvora_tracker.exe.bak", "calvora_tracker", false}, {"cabphone.exe", "cabphone", true},
        {"cabphone", "cabphone", true},                {"cabphone_tests", "cabphone", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::is_program_image(c.image, c.program), c.want) << c.image;
}

TEST(ProcessList, FindsACopiedBinaryByImageNameAndEndsIt) {
    const auto dir = t::make_temp_dir("game");
    const auto exe = t::copy_binary(dir, "eurotrucks2.exe");
    const pid_t pid = t::spawn(exe, {"30"});
    ASSERT_GT(pid, 0);
    std::optional<plat::ProcessInfo> found;
    ASSERT_TRUE(t::wait_until([&] {
        found = find_pid(pid);
        return found && found->image_name == "eurotrucks2.exe";
    }, std::chrono::seconds(5)));
    EXPECT_EQ(std::filesystem::path(found->exe_path), exe);
    EXPECT_TRUE(plat::process_alive(pid));

    EXPECT_TRUE(plat::kill_process(pid, 2000));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(plat::process_alive(pid));
}

TEST(ProcessList, TestBinaryIsNeverTakenForTheTracker) {
    const auto dir = t::make_temp_dir("names");
    const pid_t test_like = t::spawn(t::copy_binary(dir, "calvora_tracker_tests"), {"30"});
    const pid_t tracker = t::spawn(t::copy_binary(dir, "calvora_tracker"), {"30"});
    ASSERT_GT(test_like, 0);
    ASSERT_GT(tracker, 0);
    ASSERT_TRUE(t::wait_until([&] {
        auto a = find_pid(test_like);
        auto b = find_pid(tracker);
        return a && b && a->image_name == "calvora_tracker_tests" && b->image_name == "calvora_tracker";
    }, std::chrono::seconds(5)));
    std::vector<int> matched;
    const auto list = plat::list_processes();
    ASSERT_TRUE(list);
    for (const auto& p : *list) {
        if (plat::is_program_image(p.image_name, "calvora_tracker")) matched.push_back(p.pid);
    }
    EXPECT_NE(std::find(matched.begin(), matched.end(), tracker), matched.end());
    EXPECT_EQ(std::find(matched.begin(), matched.end(), test_like), matched.end());
    t::kill_and_reap(test_like);
    t::kill_and_reap(tracker);
}

TEST(ProcessKill, IgnoredTerminateIsFollowedByKill) {
    const auto dir = t::make_temp_dir("stubborn");
    const pid_t pid = t::spawn(t::copy_binary(dir, "stubborn"), {"30"}, [] { ::signal(SIGTERM, SIG_IGN); });
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(t::wait_until([&] {
        auto p = find_pid(pid);
        return p && p->image_name == "stubborn";
    }, std::chrono::seconds(5)));
    EXPECT_TRUE(plat::kill_process(pid, 100));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcessKill, RefusesGroupsInitAndItself) {
    for (int pid : {0, -1, 1, plat::current_pid()}) EXPECT_FALSE(plat::kill_process(pid, 0)) << pid;
    EXPECT_TRUE(plat::process_alive(plat::current_pid()));
}

TEST(LoadedModules, MappedDllShowsByLowerCaseFileName) {
    const auto dir = t::make_temp_dir("mods") / "Program Files";
    std::filesystem::create_directories(dir);
    const auto dll = dir / "Core_ETS2MP.dll";
    t::write_text(dll, std::string(8192, 'x'));
    const pid_t pid = t::fork_holding([&] {
        const int fd = ::open(dll.c_str(), O_RDONLY);
        return fd >= 0 && ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED;
    });
    ASSERT_GT(pid, 0);
    const auto modules = plat::loaded_modules(pid);
    EXPECT_NE(std::find(modules.begin(), modules.end(), "core_ets2mp.dll"), modules.end());
    // Our own process maps no such file.
    const auto own = plat::loaded_modules(plat::current_pid());
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(std::find(own.begin(), own.end(), "core_ets2mp.dll"), own.end());
    t::kill_and_reap(pid);
    EXPECT_TRUE(plat::loaded_modules(pid).empty());
}
