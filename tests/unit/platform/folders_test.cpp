// Folder rules: install folder from our executable, writable-install rule, private temp folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "calvora/platform/folders.h"
#include "test_env.h"

namespace plat = calvora::platform;
namespace t = calvora::test;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(Folders, InstallFolderHoldsTheRunningExecutable) {
    EXPECT_TRUE(fs::exists(plat::install_dir() / "platform_tests"));
}

TEST(Folders, ProgramFolderIsTheInstallFolderOnlyWhenWritable) {
    const auto install = t::make_temp_dir("install");
    EXPECT_EQ(plat::program_dir_for(install), install);
    const fs::path data = t::home_dir() / ".local/share/calvora";
    EXPECT_EQ(plat::program_dir_for("/proc/self"), data);  // not writable, even for root
    EXPECT_EQ(plat::program_dir_for(install / "missing"), data);
    EXPECT_TRUE(fs::is_directory(data));
}

TEST(Folders, UserDataFolderFollowsXdgDataHomeThenHome) {
    const auto other = t::make_temp_dir("xdg");
    ::setenv("XDG_DATA_HOME", other.c_str(), 1);
    EXPECT_EQ(plat::user_data_dir(), other / "calvora");
    EXPECT_EQ(mode_of(other / "calvora"), 0700u);
    ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
    EXPECT_EQ(plat::user_data_dir(), t::home_dir() / ".local/share/calvora");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(plat::user_data_dir(), t::home_dir() / ".local/share/calvora");
}

TEST(Folders, TempFolderLivesInTheRuntimeFolderWithMode0700) {
    const auto temp = plat::temp_dir();
    ASSERT_TRUE(temp);
    EXPECT_EQ(*temp, t::runtime_dir() / "calvora");
    EXPECT_EQ(mode_of(*temp), 0700u);
}

TEST(Folders, TempFolderWithoutRuntimeFolderIsPerUserUnderTmp) {
    for (const char* runtime : {static_cast<const char*>(nullptr), "", "relative"}) {
        if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        const auto temp = plat::temp_dir();
        ASSERT_TRUE(temp);
        EXPECT_EQ(*temp, fs::path("/tmp") / ("calvora-" + std::to_string(::geteuid())));
        EXPECT_EQ(mode_of(*temp), 0700u);
    }
}

TEST(Folders, PrivateFolderRules) {
    const auto root = t::make_temp_dir("private");
    // Missing: made 0700, parents too.
    EXPECT_EQ(plat::ensure_private_dir(root / "a/b"), root / "a/b");
    EXPECT_EQ(mode_of(root / "a/b"), 0700u);
    // Ours but open to others: made private.
    fs::create_directory(root / "open");
    ::chmod((root / "open").c_str(), 0777);
    EXPECT_EQ(plat::ensure_private_dir(root / "open"), root / "open");
    EXPECT_EQ(mode_of(root / "open"), 0700u);
    // Owned by someone else: refused and left as it is.
    fs::create_directory(root / "theirs");
    ::chmod((root / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((root / "theirs").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(plat::ensure_private_dir(root / "theirs"));
    // A link to a private folder, or a file, is refused.
    fs::create_directory_symlink(root / "a/b", root / "link");
    EXPECT_FALSE(plat::ensure_private_dir(root / "link"));
    t::write_text(root / "file", "x");
    EXPECT_FALSE(plat::ensure_private_dir(root / "file"));
}

TEST(Folders, RuntimeFolderOwnedByAnotherUserFallsBackToTmp) {
    const auto runtime = t::make_temp_dir("runtime2");
    fs::create_directory(runtime / "calvora");
    ASSERT_EQ(::chown((runtime / "calvora").c_str(), 4242, 4242), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto temp = plat::temp_dir();
    ASSERT_TRUE(temp);
    EXPECT_EQ(*temp, fs::path("/tmp") / ("calvora-" + std::to_string(::geteuid())));
}
