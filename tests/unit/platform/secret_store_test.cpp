// Secret box under the per-user key file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "calvora/platform/secret_store.h"
#include "test_env.h"

namespace plat = calvora::platform;
namespace t = calvora::test;
namespace fs = std::filesystem;

TEST(SecretStore, KeyFileIsMadeOnFirstUseOwnerOnly) {
    EXPECT_EQ(plat::secret_key_path(), t::home_dir() / ".local/share/calvora/secret.key");
    EXPECT_FALSE(plat::unprotect_bytes(std::string(60, 'x')));  // no key yet: nothing to open
    EXPECT_FALSE(fs::exists(plat::secret_key_path()));           // and reading made none

    const auto sealed = plat::protect_bytes("secret");
    ASSERT_TRUE(sealed);
    struct stat st {};
    ASSERT_EQ(::stat(plat::secret_key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(plat::unprotect_bytes(*sealed), "secret");
    // Fresh nonce each time.
    EXPECT_NE(*plat::protect_bytes("secret"), *sealed);
}

TEST(SecretStore, DamagedOrForeignValuesDoNotOpen) {
    const auto sealed = *plat::protect_bytes("parolă");
    std::string flipped = sealed;
    flipped.back() ^= 0x01;
    EXPECT_FALSE(plat::unprotect_bytes(flipped));
    EXPECT_FALSE(plat::unprotect_bytes(sealed.substr(0, sealed.size() - 1)));
    EXPECT_FALSE(plat::unprotect_bytes(""));

    const auto other = t::make_temp_dir("other-user");
    ::setenv("XDG_DATA_HOME", other.c_str(), 1);
    EXPECT_FALSE(plat::unprotect_bytes(sealed));
    ASSERT_TRUE(plat::protect_bytes("x"));  // the other user gets a key of their own
    EXPECT_FALSE(plat::unprotect_bytes(sealed));
}

TEST(SecretStore, DamagedKeyFileIsReplacedAndLooseRightsAreTightened) {
    fs::create_directories(plat::secret_key_path().parent_path());
    t::write_text(plat::secret_key_path(), "short");
    const auto sealed = plat::protect_bytes("v");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(fs::file_size(plat::secret_key_path()), 32u);
    ::chmod(plat::secret_key_path().c_str(), 0644);
    EXPECT_EQ(plat::unprotect_bytes(*sealed), "v");
    struct stat st {};
    ::stat(plat::secret_key_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SecretStore, ProgramsMakingTheKeyAtOnceAgreeOnOne) {
    const auto fresh = t::make_temp_dir("race");
    ::setenv("XDG_DATA_HOME", fresh.c_str(), 1);
    std::vector<std::optional<std::string>> sealed(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        threads.emplace_back([&, i] { sealed[i] = plat::protect_bytes("v" + std::to_string(i)); });
    }
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        ASSERT_TRUE(sealed[i]);
        EXPECT_EQ(plat::unprotect_bytes(*sealed[i]), "v" + std::to_string(i));
    }
    // Only the key itself is left, no half-made temporary keys.
    EXPECT_EQ(std::distance(fs::directory_iterator(fresh / "calvora"), fs::directory_iterator()), 1);
}
