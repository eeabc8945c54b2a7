// Process list, image-name rule, exact program match, identities, held processes and loaded
// modules against real processes started by the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <thread>

#include "calvora/platform/processes.h"
#include "pid_reuse.h"
#include "process_helpers.h"
#include "test_env.h"

namespace plat = calvora::platform;
namespace t = calvora::test;

namespace {

// Takes a fresh list on each call, so a caller that polls sees the image name change after an
// exec. A failed listing and an absent pid both give nullopt.
std::optional<plat::ProcessInfo> find_pid(int pid) {
    auto list = plat::list_processes();
    if (!list) return std::nullopt;
    for (const auto& p : *list) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

// The identity of `pid` once it is listed under `image` (after its exec), or nullopt.
std::optional<plat::ProcessIdentity> wait_listed(int pid, const std::string& image) {
    std::optional<plat::ProcessIdentity> who;
    t::wait_until([&] {
        const auto p = find_pid(pid);
        // Between fork and exec the child still runs the test binary's image, so the pid alone is
        // not enough. Name and identity come from the same list entry and so describe one moment.
        if (p && p->image_name == image) who = p->identity();
        return who.has_value();
    }, std::chrono::seconds(5));
    return who;
}

}  // namespace

// Both slash and backslash end a component, and the result is lower case. "/usr/lib/dir/" has
// nothing after its last slash, so comm "Helper" is used and gives "helper". Comm itself is not
// split: "kworker/0:1" stays whole.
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

// Case and one final ".exe" are ignored, then the whole name must be equal;
// "calvora_tracker.exe.bak" therefore stays different. Two empty names are equal as text but must
// still not match, or a process without a name would pass for a program without one.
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
    // The list and the lookup of a single pid must agree on the identity, since one obtained
    // either way may later be used to open a handle.
    EXPECT_EQ(found->identity(), plat::process_identity(pid));
    EXPECT_TRUE(plat::process_alive(pid));

    // The program is named without its ending, while the image is "eurotrucks2.exe"; the handle
    // has to follow the same rule as is_program_image.
    const auto held = plat::ProcessHandle::open(found->identity(), "eurotrucks2");
    ASSERT_TRUE(held);
    // The child is not reaped yet, so it stays a zombie after it ends. A terminate that waited for
    // the pid to vanish would use up its 2000 ms here.
    EXPECT_TRUE(held->terminate(2000));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // SIGTERM as the cause of death shows that the polite signal was enough and no SIGKILL
    // followed.
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(plat::process_alive(pid));
}

TEST(ProcessList, TestBinaryIsNeverTakenForTheTracker) {
    const auto dir = t::make_temp_dir("names");
    const pid_t test_like = t::spawn(t::copy_binary(dir, "calvora_tracker_tests"), {"30"});
    const pid_t tracker = t::spawn(t::copy_binary(dir, "calvora_tracker"), {"30"});
    ASSERT_GT(test_like, 0);
    ASSERT_GT(tracker, 0);
    // Both children must have passed their exec before the list is taken, or the tracker could be
    // missing from it and the other name would go untested.
    ASSERT_TRUE(t::wait_until([&] {
        auto a = find_pid(test_like);
        auto b = find_pid(tracker);
        return a && b && a->image_name == "calvora_tracker_tests" && b->image_name == "calvora_tracker";
    }, std::chrono::seconds(5)));
    // Collects pids rather than a count, because the machine may be running a tracker of its own
    // that also matches.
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

TEST(ProcessIdentity, TextFormRoundTripsAndRejectsAnythingElse) {
    const plat::ProcessIdentity who{4242, 987654321012ull};
    EXPECT_EQ(plat::format_identity(who), "4242 987654321012");
    EXPECT_EQ(plat::parse_identity("4242 987654321012"), who);
    EXPECT_EQ(plat::parse_identity("4242 987654321012\n"), who);
    // The last two are well formed but too large: 99999999999 does not fit a 32-bit pid, and the
    // other start time is beyond 64 bits. They must be refused, not wrapped to some other process.
    for (const char* bad : {"", "4242", "4242 ", " 4242 1", "-5 10", "4242 -1", "4242 1 2", "x 1", "4242 1x",
                            "99999999999 1", "4242 99999999999999999999999"}) {
        EXPECT_FALSE(plat::parse_identity(bad)) << bad;
    }
}

TEST(ProcessHandle, OpensOnlyTheVeryProcessOfThisUserAndProgram) {
    const auto dir = t::make_temp_dir("held");
    const pid_t pid = t::spawn(t::copy_binary(dir, "cabphone"), {"30"});
    ASSERT_GT(pid, 0);
    const auto who = wait_listed(pid, "cabphone");
    ASSERT_TRUE(who);

    // The start time must be equal, not merely close: one more or one less is refused. Pids 0 and
    // -1 matter because kill() takes them as the caller's process group and as every process it
    // may signal. The rows for init and for this process carry their true start times, so a
    // mismatch cannot be what refuses them.
    const struct {
        plat::ProcessIdentity who;
        const char* program;
        bool opens;
    } cases[] = {
        {*who, "cabphone", true},
        {*who, "", true},  // no program asked for: the identity alone
        {{who->pid, who->start_time + 1}, "cabphone", false},  // a later process with this pid
        {{who->pid, who->start_time - 1}, "", false},
        {*who, "calvora_tracker", false},                      // another program
        {{0, 0}, "", false},                                    // groups, init, ourselves
        {{-1, 0}, "", false},
        {*plat::process_identity(1), "", false},
        {*plat::process_identity(plat::current_pid()), "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::ProcessHandle::open(c.who, c.program) != nullptr, c.opens)
            << c.who.pid << " " << c.who.start_time << " " << c.program;
    }

    const auto held = plat::ProcessHandle::open(*who, "cabphone");
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->running());
    EXPECT_TRUE(held->terminate(2000));
    // Asked before waitpid on purpose: the pid still exists as a zombie at this point, and
    // running() must report the ended state all the same.
    EXPECT_FALSE(held->running());  // ended, even before it is reaped
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(held->terminate(0)) << "an ended process cannot be signalled again";
    EXPECT_FALSE(plat::ProcessHandle::open(*who, "cabphone")) << "gone";
}

TEST(ProcessHandle, AnotherUsersProcessIsNeverHeld) {
    if (!plat::running_as_administrator()) GTEST_SKIP() << "starting a process as another user needs root";
    // The group is changed first, because after setuid the child no longer has the right to change
    // it. If either call fails the child exits without exec, so it is never listed as "sleep" and
    // the test fails instead of trying a process of the wrong user.
    const pid_t pid = t::spawn("/bin/sleep", {"30"}, [] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    });
    ASSERT_GT(pid, 0);
    // The name "sleep" appears only after the exec, and so after the change of user.
    const auto who = wait_listed(pid, "sleep");
    ASSERT_TRUE(who);
    EXPECT_FALSE(plat::ProcessHandle::open(*who, "sleep"));
    t::kill_and_reap(pid);
}

TEST(ProcessHandle, IgnoredTerminateIsFollowedByKill) {
    const auto dir = t::make_temp_dir("stubborn");
    // An ignored signal stays ignored across exec, unlike a handler, which is reset. That lets the
    // plain sleep binary refuse SIGTERM.
    const pid_t pid = t::spawn(t::copy_binary(dir, "stubborn"), {"30"}, [] { ::signal(SIGTERM, SIG_IGN); });
    ASSERT_GT(pid, 0);
    // Seeing the new image also proves that SIGTERM is already ignored; a signal sent earlier
    // could end the child and hide the SIGKILL step.
    const auto who = wait_listed(pid, "stubborn");
    ASSERT_TRUE(who);
    const auto held = plat::ProcessHandle::open(*who, "stubborn");
    ASSERT_TRUE(held);
    // SIGTERM has no effect, so the 100 ms run out and SIGKILL ends the child. The result is still
    // true, because it tells that the process ended, not which signal did it.
    EXPECT_TRUE(held->terminate(100));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The pid of an ended process given to another one: the handle of the first signals nothing,
// and the first's identity does not open the second.
TEST(ProcessHandle, APidGivenToAnotherProcessIsNeverSignalled) {
    const pid_t first = t::spawn("/bin/sleep", {"30"});
    ASSERT_GT(first, 0);
    std::unique_ptr<plat::ProcessHandle> held;
    // No program is named, so the handle may open before or after the exec; the start time is set
    // at the fork and does not change with the image.
    ASSERT_TRUE(t::wait_until([&] {
        const auto who = plat::process_identity(first);
        if (who) held = plat::ProcessHandle::open(*who);
        return held != nullptr;
    }, std::chrono::seconds(5)));
    // Kept from the first process while it is known to be the one held, for the attempt to reopen
    // it once the pid has a new owner.
    const plat::ProcessIdentity old = held->identity();
    t::kill_and_reap(first);
    // Start times count in clock ticks (10 ms): a pid comes round again only after the whole pid
    // range was used, never within one tick, so the test leaves a tick between the two as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const pid_t second = t::spawn_with_pid(first);
    if (second < 0) GTEST_SKIP() << "this test needs the right to choose a pid (root)";
    ASSERT_EQ(second, first);

    EXPECT_FALSE(held->running());
    EXPECT_FALSE(held->terminate(0));
    EXPECT_FALSE(plat::ProcessHandle::open(old));
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not changed state. A child that had ended
    // would return its pid instead.
    EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0) << "the process that got the pid was signalled";
    t::kill_and_reap(second);
}

TEST(LoadedModules, MappedDllShowsByLowerCaseFileName) {
    // The space in the folder name checks that a mapped path is not cut at its first blank.
    const auto dir = t::make_temp_dir("mods") / "Program Files";
    std::filesystem::create_directories(dir);
    const auto dll = dir / "Core_ETS2MP.dll";
    t::write_text(dll, std::string(8192, 'x'));
    // The child reports ready only after mmap has succeeded and then stays alive, so the modules
    // can be read at once without polling.
    const pid_t pid = t::fork_holding([&] {
        const int fd = ::open(dll.c_str(), O_RDONLY);
        return fd >= 0 && ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0) != MAP_FAILED;
    });
    ASSERT_GT(pid, 0);
    const auto modules = plat::loaded_modules(pid);
    EXPECT_NE(std::find(modules.begin(), modules.end(), "core_ets2mp.dll"), modules.end());
    // Our own process maps no such file.
    const auto own = plat::loaded_modules(plat::current_pid());
    // A non-empty list first, so that the missing name below cannot come from a list that failed
    // to load.
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(std::find(own.begin(), own.end(), "core_ets2mp.dll"), own.end());
    t::kill_and_reap(pid);
    // After the reap the pid has no process, and the answer is an empty list.
    EXPECT_TRUE(plat::loaded_modules(pid).empty());
}
