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

// The holder writes its identity into the lock file; it is found, and held, only from the
// runtime folder it holds the lock in, only while it runs, and only as the program asked for.
TEST(SingleInstanceLock, HolderIsFoundOnlyInItsOwnRuntimeFolder) {
    namespace plat = calvora::platform;
    const std::string name = "Local\\Calvora_Holder_SingleInstance";
    const auto hold_in = [&](const std::filesystem::path& runtime) {
        return calvora::test::fork_holding([&] {
            if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            LockResult r{};
            auto lock = SingleInstanceLock::acquire(name, r);
            if (!lock) return false;
            lock.release();  // keep it for the child's life
            return true;
        });
    };
    const auto other_runtime = calvora::test::make_temp_dir("other-runtime");
    const pid_t elsewhere = hold_in(other_runtime);
    ASSERT_GT(elsewhere, 0);
    EXPECT_EQ(plat::parse_identity(calvora::test::read_text(other_runtime / "calvora" / "Calvora_Holder_SingleInstance.lock")),
              plat::process_identity(elsewhere));
    EXPECT_FALSE(SingleInstanceLock::recorded_holder(name)) << "another session's holder is not ours";
    EXPECT_FALSE(SingleInstanceLock::open_holder(name, "platform_tests"));

    const pid_t here = hold_in({});
    ASSERT_GT(here, 0);
    EXPECT_EQ(SingleInstanceLock::recorded_holder(name), plat::process_identity(here));
    const auto held = SingleInstanceLock::open_holder(name, "platform_tests");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->identity().pid, here);
    EXPECT_FALSE(SingleInstanceLock::open_holder(name, "cabphone")) << "not the program asked for";

    calvora::test::kill_and_reap(here);
    EXPECT_TRUE(SingleInstanceLock::recorded_holder(name)) << "the record outlives its holder";
    EXPECT_FALSE(SingleInstanceLock::open_holder(name, "platform_tests")) << "but names no running process";
    calvora::test::kill_and_reap(elsewhere);
}
