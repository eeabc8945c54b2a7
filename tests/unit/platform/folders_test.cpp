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

// Only root can hand a folder to another user; only an ordinary user is stopped by a folder's
// mode (root writes anywhere), so each kind of test runs where it means something.
bool is_root() { return ::geteuid() == 0; }
#define SKIP_UNLESS_ROOT()                                                              \
    do {                                                                                \
        if (!is_root()) GTEST_SKIP() << "needs root to give a folder to another user"; \
    } while (0)
#define SKIP_AS_ROOT()                                                                                \
    do {                                                                                              \
        if (is_root()) GTEST_SKIP() << "root passes every permission check: meaningful for an ordinary user"; \
    } while (0)

// A folder of ours that its owner may read but not write.
fs::path read_only_dir(const char* prefix) {
    const auto dir = t::make_temp_dir(prefix);
    ::chmod(dir.c_str(), 0555);
    return dir;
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
    // A link to a private folder, or a file, is refused.
    fs::create_directory_symlink(root / "a/b", root / "link");
    EXPECT_FALSE(plat::ensure_private_dir(root / "link"));
    t::write_text(root / "file", "x");
    EXPECT_FALSE(plat::ensure_private_dir(root / "file"));
}

TEST(Folders, AFolderOwnedByAnotherUserIsRefusedAndLeftAsItIs) {
    SKIP_UNLESS_ROOT();
    const auto root = t::make_temp_dir("private");
    for (const mode_t mode : {0700, 0755}) {  // private-looking or open: never ours to take
        const fs::path theirs = root / ("theirs-" + std::to_string(mode));
        fs::create_directory(theirs);
        ::chmod(theirs.c_str(), mode);
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(plat::ensure_private_dir(theirs)) << std::oct << mode;
        EXPECT_EQ(mode_of(theirs), mode);
    }
}

TEST(Folders, AnotherUsersPrivateFolderIsRefused) {
    SKIP_AS_ROOT();
    // The administrator's home: owned by root, usually with no rights for anyone else, so
    // only the owner check can refuse it (there is nothing to tighten that could fail).
    struct stat st {};
    if (::lstat("/root", &st) != 0 || st.st_uid == ::geteuid() || (st.st_mode & 077) != 0)
        GTEST_SKIP() << "no private folder of another user at /root here";
    EXPECT_FALSE(plat::ensure_private_dir("/root"));
}

TEST(Folders, InstallFolderTheUserCannotWriteIsNotTheProgramFolder) {
    SKIP_AS_ROOT();
    const fs::path data = t::home_dir() / ".local/share/calvora";
    const auto ours = read_only_dir("install-ro");  // unpacked by the driver, then locked
    EXPECT_EQ(plat::program_dir_for(ours), data);
    EXPECT_EQ(plat::program_dir_for("/usr/lib"), data);  // a package's install folder
    ::chmod(ours.c_str(), 0755);
}

TEST(Folders, RuntimeFolderTheUserCannotWriteFallsBackToTmp) {
    SKIP_AS_ROOT();
    const auto runtime = read_only_dir("runtime-ro");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto temp = plat::temp_dir();
    ::setenv("XDG_RUNTIME_DIR", t::runtime_dir().c_str(), 1);
    ASSERT_TRUE(temp);
    EXPECT_EQ(*temp, fs::path("/tmp") / ("calvora-" + std::to_string(::geteuid())));
    ::chmod(runtime.c_str(), 0755);
}

TEST(Folders, RuntimeFolderOwnedByAnotherUserFallsBackToTmp) {
    SKIP_UNLESS_ROOT();
    const auto runtime = t::make_temp_dir("runtime2");
    fs::create_directory(runtime / "calvora");
    ASSERT_EQ(::chown((runtime / "calvora").c_str(), 4242, 4242), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto temp = plat::temp_dir();
    ASSERT_TRUE(temp);
    EXPECT_EQ(*temp, fs::path("/tmp") / ("calvora-" + std::to_string(::geteuid())));
}
