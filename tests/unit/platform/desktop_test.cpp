// Browser hand-off and detached start, with a recording stand-in for xdg-open on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "calvora/platform/desktop.h"
#include "calvora/platform/processes.h"
#include "test_env.h"

namespace plat = calvora::platform;
namespace t = calvora::test;
namespace fs = std::filesystem;

namespace {

// Puts an xdg-open on PATH that writes each argument on its own line to `record`.
fs::path install_fake_xdg_open() {
    // Each call makes a new folder, so a record from an earlier test cannot be mistaken for this
    // one's. The changed PATH stays in force for the rest of the process.
    const auto bin = t::make_temp_dir("bin");
    const auto record = bin / "record.txt";
    // The script writes to a temporary name and then renames it, so once the record exists it is
    // complete and a waiting test never reads half of it.
    t::write_text(bin / "xdg-open",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".tmp'\n"
                  "mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The new folder goes in front, so the fake is found before a real xdg-open.
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    return record;
}

std::vector<std::string> stat_fields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain spaces or a closing parenthesis, so
    // splitting starts after the last one.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    return f;  // f[0] state, f[1] ppid, f[2] pgrp, f[3] session
}

}  // namespace

TEST(OpenUrl, OnlyHttpAddressesReachTheBrowser) {
    const auto record = install_fake_xdg_open();
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/x", "", "http:/x",
                            "--help", "https://host/a\nb", "https://host/\x7f"}) {
        EXPECT_FALSE(plat::open_url(bad)) << bad;
    }
    ::usleep(100 * 1000);
    // A missing file cannot be waited for, so the pause above gives a wrongly started browser time
    // to leave its record.
    EXPECT_FALSE(fs::exists(record));
}

TEST(OpenUrl, AddressArrivesAsOneLiteralArgument) {
    const auto record = install_fake_xdg_open();
    // Full of characters a shell would act on. The fake prints one line per argument, so a split
    // at the space would show as an extra line. The upper-case scheme must be accepted too.
    const std::string url = "HTTPS://hub.example/a b?x=$(touch pwned);y='z'&w=`id`";
    ASSERT_TRUE(plat::open_url(url));
    ASSERT_TRUE(t::wait_until([&] { return fs::exists(record); }, std::chrono::seconds(5)));
    EXPECT_EQ(t::read_text(record), url + "\n");
    // This file would appear in the working directory if a shell had run the $(...) part.
    EXPECT_FALSE(fs::exists("pwned"));
}

// The held start, as the tracker starts its companion (the same launcher as start_detached).
TEST(StartDetached, RunsInItsOwnSessionWithNullStdioAndIsHeld) {
    const auto held = plat::start_held("/bin/sleep", {"30"});
    ASSERT_TRUE(held);
    const int pid = held->identity().pid;
    EXPECT_EQ(plat::process_identity(pid), held->identity());
    // Until the new program has replaced the launching one, the exe link names something else, so
    // the checks below wait for "sleep".
    ASSERT_TRUE(t::wait_until([&] {
        auto f = stat_fields(pid);
        return f.size() > 3 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() == "sleep";
    }, std::chrono::seconds(5)));
    const auto child = stat_fields(pid);
    const auto self = stat_fields(::getpid());
    EXPECT_NE(child[1], std::to_string(::getpid()));  // not our child: nothing to reap
    EXPECT_NE(child[3], self[3]);                     // another session, no terminal
    for (int fd : {0, 1, 2}) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
    }
    EXPECT_TRUE(held->running());
    EXPECT_TRUE(held->terminate(2000));
    EXPECT_TRUE(t::wait_until([&] { return !plat::process_alive(pid); }, std::chrono::seconds(5)));
    EXPECT_FALSE(held->running());
}

// Covers an absolute path, a bare name and an empty string. The failure has to reach the caller,
// although the program is started detached.
TEST(StartDetached, MissingProgramReportsFailure) {
    EXPECT_EQ(plat::start_detached("/nonexistent/program", {}), -1);
    EXPECT_EQ(plat::start_detached("calvora-no-such-program", {"x"}), -1);
    EXPECT_EQ(plat::start_detached("", {}), -1);
    EXPECT_FALSE(plat::start_held("/nonexistent/program", {}));
    EXPECT_FALSE(plat::start_held("", {}));
}
