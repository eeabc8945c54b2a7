// Named lock: a second holder is told "already exists"; a dead holder frees the name.
#include <gtest/gtest.h>

#include "calvora/platform/folders.h"
#include "calvora/platform/single_instance.h"
#include "process_helpers.h"
#include "test_env.h"

using calvora::platform::LockResult;
using calvora::platform::SingleInstanceLock;

TEST(SingleInstanceLock, SecondAcquireReportsAlreadyExistsUntilReleased) {
    LockResult first{}, second{}, third{};
    auto held = SingleInstanceLock::acquire("Local\\Calvora_Test_SingleInstance", first);
    ASSERT_EQ(first, LockResult::acquired);
    ASSERT_TRUE(held);
    // The Windows namespace is dropped: the lock file carries the bare name.
    EXPECT_TRUE(std::filesystem::exists(*calvora::platform::temp_dir() / "Calvora_Test_SingleInstance.lock"));

    EXPECT_FALSE(SingleInstanceLock::acquire("Local\\Calvora_Test_SingleInstance", second));
    EXPECT_EQ(second, LockResult::already_exists);
    // Another name is independent.
    LockResult other{};
    EXPECT_TRUE(SingleInstanceLock::acquire("Local\\Calvora_Other_SingleInstance", other));
    EXPECT_EQ(other, LockResult::acquired);

    held.reset();
    EXPECT_TRUE(SingleInstanceLock::acquire("Local\\Calvora_Test_SingleInstance", third));
    EXPECT_EQ(third, LockResult::acquired);
}

TEST(SingleInstanceLock, NameCannotLeaveTheTemporaryFolder) {
    LockResult r{};
    auto held = SingleInstanceLock::acquire("Local\\../../escape", r);
    ASSERT_EQ(r, LockResult::acquired);
    EXPECT_TRUE(std::filesystem::exists(*calvora::platform::temp_dir() / ".._.._escape.lock"));
    EXPECT_FALSE(std::filesystem::exists(calvora::test::test_root() / "escape.lock"));
}

TEST(SingleInstanceLock, LockOfAKilledHolderIsFreeAgain) {
    const std::string name = "Local\\Calvora_Crash_SingleInstance";
    const pid_t holder = calvora::test::fork_holding([&] {
        LockResult r{};
        auto lock = SingleInstanceLock::acquire(name, r);
        if (!lock) return false;
        lock.release();  // keep it for the child's life
        return true;
    });
    ASSERT_GT(holder, 0);

    LockResult while_held{};
    EXPECT_FALSE(SingleInstanceLock::acquire(name, while_held));
    EXPECT_EQ(while_held, LockResult::already_exists);

    calvora::test::kill_and_reap(holder);
    LockResult after{};
    EXPECT_TRUE(SingleInstanceLock::acquire(name, after));
    EXPECT_EQ(after, LockResult::acquired);
}
