// Secret box under the per-user key file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calvora/platform/secret_store.h"
#include "file_rights.h"
#include "test_env.h"

namespace plat = calvora::platform;
namespace t = calvora::test;
namespace fs = std::filesystem;

// The order of steps matters: opening is tried while no key exists, to show that only protecting
// creates one.
TEST(SecretStore, KeyFileIsMadeOnFirstUseOwnerOnly) {
    EXPECT_EQ(plat::secret_key_path(), t::home_dir() / ".local/share/calvora/secret.key");
    EXPECT_FALSE(plat::unprotect_bytes(std::string(60, 'x')));  // no key yet: nothing to open
    EXPECT_FALSE(fs::exists(plat::secret_key_path()));           // and reading made none

    const auto sealed = plat::protect_bytes("secret");
    ASSERT_TRUE(sealed);
    struct stat st {};
    ASSERT_EQ(::stat(plat::secret_key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The full length of a key; a file one byte shorter or longer is treated as unreadable in a
    // later test.
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(plat::unprotect_bytes(*sealed), "secret");
    // Fresh nonce each time.
    EXPECT_NE(*plat::protect_bytes("secret"), *sealed);
}

TEST(SecretStore, DamagedOrForeignValuesDoNotOpen) {
    const auto sealed = *plat::protect_bytes("parolă");
    std::string flipped = sealed;
    // One changed bit must make the whole value fail to open, rather than open as slightly
    // different text.
    flipped.back() ^= 0x01;
    EXPECT_FALSE(plat::unprotect_bytes(flipped));
    EXPECT_FALSE(plat::unprotect_bytes(sealed.substr(0, sealed.size() - 1)));
    EXPECT_FALSE(plat::unprotect_bytes(""));

    const auto other = t::make_temp_dir("other-user");
    ::setenv("XDG_DATA_HOME", other.c_str(), 1);
    // Refused twice for different reasons: here the new data folder holds no key at all, while
    // after the next protect_bytes it holds a key, but not the one that sealed the value.
    EXPECT_FALSE(plat::unprotect_bytes(sealed));
    ASSERT_TRUE(plat::protect_bytes("x"));  // the other user gets a key of their own
    EXPECT_FALSE(plat::unprotect_bytes(sealed));
}

TEST(SecretStore, LooseRightsOnTheKeyFileAreTightened) {
    const auto sealed = plat::protect_bytes("v");
    ASSERT_TRUE(sealed);
    ::chmod(plat::secret_key_path().c_str(), 0644);
    // Opening is what tightens the mode, and the value still opens: loose rights are repaired, not
    // taken as a reason to drop the key.
    EXPECT_EQ(plat::unprotect_bytes(*sealed), "v");
    struct stat st {};
    ::stat(plat::secret_key_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// What stands at a path, to tell that nothing replaced it: a link's target, a file's bytes.
std::string what_is_at(const fs::path& p) {
    std::error_code ec;
    // The link test has to come first, because is_directory and reading both follow links; a link
    // to the key would otherwise look like the key file itself.
    if (fs::is_symlink(p, ec)) return "link to " + fs::read_symlink(p, ec).string();
    if (fs::is_directory(p, ec)) return "folder";
    return "file " + t::read_text(p);
}

// A user with a working key and a value sealed with it; `broken` damages the key file, `during`
// runs while it is broken (it may make things worse for the test's own thread), `mend` puts
// the key back. While broken: nothing is protected or opened and no new key is made; after:
// the old value opens again, so the key itself was never lost.
void expect_broken_key_kept(const char* what, const std::function<void(const fs::path&)>& broken,
                            const std::function<void(const fs::path&)>& mend,
                            const std::function<void(const std::function<void()>&)>& during =
                                [](const std::function<void()>& f) { f(); }) {
    SCOPED_TRACE(what);
    const auto home = t::make_temp_dir("broken-key");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // Asked only after XDG_DATA_HOME is set, since the path follows it. The protect below then
    // creates the key that `broken` receives.
    const auto key = plat::secret_key_path();
    const auto sealed = plat::protect_bytes("kept");
    ASSERT_TRUE(sealed);
    broken(key);
    const std::string before = what_is_at(key);
    // Counted after the damage, because a case may add an entry itself: the folder case leaves
    // "secret.key" and "secret.key.real", so 2 is its starting count. A new or temporary key left
    // beside them would raise it.
    const auto files_before = std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator());

    // Starts as `ready`, the wrong answer, so the test fails if `during` never gets to run its
    // function.
    plat::SecretKeyState state = plat::SecretKeyState::ready;
    std::optional<std::string> made, opened;
    // Only the results are gathered inside; the checks wait until `during` has undone its limits,
    // because they read files and folders themselves.
    during([&] {
        state = plat::secret_key_state();
        made = plat::protect_bytes("new");
        opened = plat::unprotect_bytes(*sealed);
    });
    EXPECT_EQ(state, plat::SecretKeyState::unreadable);
    EXPECT_FALSE(made) << "protected with some key while the key could not be read";
    EXPECT_FALSE(opened);
    EXPECT_EQ(what_is_at(key), before) << "the key file was replaced";
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), files_before);

    mend(key);
    EXPECT_EQ(plat::unprotect_bytes(*sealed), "kept");
}

}  // namespace

TEST(SecretStore, AKeyFileThatCannotBeReadIsAnErrorNeverANewKey) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> broken, mend;
    };
    // Shared by the cases through references: keep() must save the key before each overwrite, and
    // the cases must run one after another. With a 32-byte key, the three damaged files are 31, 33
    // and 0 bytes long.
    std::string original;
    const auto keep = [&](const fs::path& key) { original = t::read_text(key); };
    const auto restore = [&](const fs::path& key) { t::write_text(key, original); };
    const std::vector<Case> cases = {
        {"a link to the key", t::replace_with_link, t::restore_from_link},
        {"one byte short", [&](const fs::path& key) { keep(key); t::write_text(key, original.substr(1)); }, restore},
        {"one byte over", [&](const fs::path& key) { keep(key); t::write_text(key, original + "x"); }, restore},
        {"empty", [&](const fs::path& key) { keep(key); t::write_text(key, ""); }, restore},
        {"a folder in its place",
         [](const fs::path& key) {
             // The real key is moved aside, not deleted, so that mending can bring back the same
             // bytes.
             fs::rename(key, key.string() + ".real");
             fs::create_directory(key);
         },
         [](const fs::path& key) {
             // fs::remove takes away only an empty folder and throws otherwise, so anything
             // written inside it would also fail the test.
             fs::remove(key);
             fs::rename(key.string() + ".real", key);
         }},
    };
    for (const auto& c : cases) expect_broken_key_kept(c.what, c.broken, c.mend);
}

TEST(SecretStore, AKeyFileWithoutReadPermissionIsAnErrorNeverANewKey) {
    {
        // The probe ends with this block, so the helper below creates its key under the test's
        // ordinary rights.
        t::FileRightsEnforced probe;
        if (!probe.ok()) GTEST_SKIP() << "file modes cannot be enforced here (root without capset)";
    }
    expect_broken_key_kept(
        "no permission", [](const fs::path& key) { ::chmod(key.c_str(), 0); },
        [](const fs::path& key) { ::chmod(key.c_str(), 0600); },
        [](const std::function<void()>& f) {
            t::FileRightsEnforced rights;  // root reads any file otherwise
            f();
        });
}

TEST(SecretStore, TooManyOpenFilesIsNoReasonForANewKey) {
    // Nothing is done to the key file here; opening it fails only because the process has no
    // descriptor left. Such a passing failure must not be read as a missing key.
    expect_broken_key_kept(
        "too many open files", [](const fs::path&) {}, [](const fs::path&) {},
        [](const std::function<void()>& f) {
            rlimit old{};
            // A failed ASSERT leaves just this lambda, before f runs; `state` then keeps its
            // starting value and the helper reports that as well.
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
            rlimit low = old;
            // At most 256, so that filling the table stays quick, and never above the old soft
            // limit.
            low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
            std::vector<int> fds;
            const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Starts with `base` itself and duplicates it until fcntl returns -1 because the table
            // is full. All of them, `base` included, are in `fds` and are closed after f.
            for (int fd = base; fd >= 0; fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0)) fds.push_back(fd);
            f();
            for (const int fd : fds) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &old);
        });
}

TEST(SecretStore, ProgramsMakingTheKeyAtOnceAgreeOnOne) {
    // Separate processes, as two programs of one user starting at the same moment.
    const auto fresh = t::make_temp_dir("race");
    ::setenv("XDG_DATA_HOME", fresh.c_str(), 1);
    // The starting gate: read() returns only when every copy of the write end is closed. Each
    // child therefore closes its inherited copy first, or it would wait on itself for ever, and
    // the parent closes the last one after all forks.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    constexpr int PROGRAMS = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < PROGRAMS; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c = 0;
            (void)!::read(go[0], &c, 1);  // all start together once the pipe closes
            // A child that lost the race must seal with the winner's key, not with one it made and
            // could not keep.
            const auto sealed = plat::protect_bytes("v" + std::to_string(i));
            // _exit rather than return, so a child never goes on into the rest of the test or the
            // test runner; code 2 makes the exit check in the parent fail.
            if (!sealed) ::_exit(2);
            t::write_text(fresh / ("sealed-" + std::to_string(i)), *sealed);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent opens all eight values with the one key now on disk, which works only if every
    // child used that key.
    for (int i = 0; i < PROGRAMS; ++i) {
        EXPECT_EQ(plat::unprotect_bytes(t::read_text(fresh / ("sealed-" + std::to_string(i)))),
                  "v" + std::to_string(i))
            << "program " << i << " sealed with a key that is not the one kept";
    }
    // Only the key itself is left, no half-made temporary keys.
    EXPECT_EQ(std::distance(fs::directory_iterator(fresh / "calvora"), fs::directory_iterator()), 1);
}
