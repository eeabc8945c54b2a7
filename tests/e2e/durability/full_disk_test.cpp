// Saving onto a full file system: the write reports the failure, the previous file stays byte
// for byte and still loads, no temporary file is left behind, and the next save after space
// comes back goes through. The folders sit on a small tmpfs mounted in a mount namespace of
// this test process alone (as root, or in a user namespace where the kernel allows it).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "calvora/shared/atomic_file.h"
#include "real_writers.h"
#include "test_env.h"

// After the project's headers: <sys/mount.h> defines a BLOCK_SIZE macro.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace t = calvora::test;
namespace dur = calvora::test::durability;
namespace sh = calvora::shared;

namespace {

bool write_proc_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Mounts a tmpfs of `size` at `at`, seen by this process only. The reason when it cannot.
std::optional<std::string> mount_private_tmpfs(const fs::path& at, const char* size) {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Not root: a user namespace of our own may mount, when the kernel allows it.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no private mount namespace (unshare: ") + std::strerror(errno) + ")";
        if (!write_proc_file("/proc/self/setgroups", "deny") ||
            !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("cannot map the user namespace: ") + std::strerror(errno);
    }
    // Nothing mounted here may reach the rest of the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("calvora-full-disk", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> bytes_of(const fs::path& p) { return sh::read_file_limited(p, 64u << 20); }

std::vector<std::string> hidden_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.starts_with(".")) out.push_back(name);
    }
    return out;
}

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        m_mount = t::make_temp_dir("small-disk");
        if (auto reason = mount_private_tmpfs(m_mount, "256k")) GTEST_SKIP() << *reason;
        m_mounted = true;
        folders.install = folders.program = m_mount / "program";
        folders.temp = m_mount / "temp";
        fs::create_directories(folders.program);
        fs::create_directories(folders.temp);
    }
    void TearDown() override {
        if (m_mounted) ::umount2(m_mount.c_str(), MNT_DETACH);
    }

    // Takes every free block of the file system.
    void fill_disk() {
        const int fd = ::open((m_mount / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        const int err = errno;
        ::close(fd);
        ASSERT_EQ(err, ENOSPC);
    }
    void free_disk() { fs::remove(m_mount / "filler"); }

    sh::Folders folders;

private:
    fs::path m_mount;
    bool m_mounted = false;
};

}  // namespace

TEST_F(FullDisk, AtomicWriteReportsTheFailureAndKeepsTheOldFile) {
    for (const auto durability : {sh::Durability::normal, sh::Durability::flushed}) {
        const fs::path file = folders.program / "data.json";
        ASSERT_TRUE(sh::write_file_atomic(file, "{\"old\": 1}", durability));
        fill_disk();
        EXPECT_FALSE(sh::write_file_atomic(file, "{\"new\": 2, \"more\": \"text\"}", durability));
        EXPECT_EQ(bytes_of(file), "{\"old\": 1}");
        EXPECT_EQ(hidden_files(folders.program), std::vector<std::string>{});
        free_disk();
        EXPECT_TRUE(sh::write_file_atomic(file, "{\"new\": 2}", durability));
        EXPECT_EQ(bytes_of(file), "{\"new\": 2}");
    }
}

TEST_F(FullDisk, EveryWriterKeepsThePreviousFile) {
    dur::RealWriters w(folders);
    const auto prog = folders.program, temp = folders.temp;

    // Each writer with the files it rewrites and the round its own reader finds in them.
    struct Case {
        const char* name;
        std::function<void(long)> save;
        std::vector<fs::path> files;
        std::function<std::optional<long>()> loaded_round;
    };
    auto fresh_settings_round = [&] {
        dur::FakeContext fresh(folders);
        calvora::tracker::core::SettingsFile(fresh.ctx).load_config();
        return dur::round_of(fresh.state.password.get(), "parolă-");
    };
    auto fresh_session_round = [&] {
        dur::FakeContext fresh(folders);
        calvora::tracker::core::SessionFile(fresh.ctx).load_session_state();
        return dur::round_of(fresh.state.job_snapshot().current_job_sig, "sig-");
    };
    auto outbox_round = [&]() -> std::optional<long> {
        calvora::tracker::backend::JobOutbox outbox(prog / sh::OUTBOX_FILE_NAME);
        outbox.load(0.0);
        const auto entries = outbox.entries();
        if (entries.size() != 1) return std::nullopt;
        return dur::round_of(entries[0].job_sig, "sig-");
    };
    auto identity_round = [&]() -> std::optional<long> {
        const auto a = calvora::companion::read_json_object(prog / sh::PHONE_IDENTITY_FILE_NAME);
        const auto b = calvora::companion::read_json_object(temp / sh::PHONE_IDENTITY_FILE_NAME);
        if (!a || !b || *a != *b) return std::nullopt;
        return dur::round_of(a->value("username", std::string()), "driver-");
    };
    auto position_round = [&]() -> std::optional<long> {
        const auto a = calvora::companion::read_json_object(prog / sh::PHONE_POSITION_FILE_NAME);
        const auto b = calvora::companion::read_json_object(temp / sh::PHONE_POSITION_FILE_NAME);
        if (!a || !b || *a != *b || !(*a)["x"].is_number_integer()) return std::nullopt;
        return (*a)["x"].get<long>();
    };
    const Case cases[] = {
        {"settings", [&](long) { w.settings.save_config(); }, {prog / sh::CONFIG_FILE_NAME}, fresh_settings_round},
        {"session", [&](long) { w.session.save_session_state(); }, {prog / sh::SESSION_STATE_FILE_NAME},
         fresh_session_round},
        {"outbox", [&](long n) { w.save_outbox(n); }, {prog / sh::OUTBOX_FILE_NAME}, outbox_round},
        {"companion files", [&](long) { w.save_companion_files(); },
         {prog / sh::PHONE_TELEMETRY_FILE_NAME, prog / sh::PHONE_IDENTITY_FILE_NAME,
          temp / sh::PHONE_TELEMETRY_FILE_NAME, temp / sh::PHONE_IDENTITY_FILE_NAME},
         identity_round},
        {"phone position", [&](long n) { w.save_phone_position(n); },
         {prog / sh::PHONE_POSITION_FILE_NAME, temp / sh::PHONE_POSITION_FILE_NAME}, position_round},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dur::set_round(w.state, 1);
        c.save(1);
        ASSERT_EQ(c.loaded_round(), 1);
        std::vector<std::optional<std::string>> before;
        for (const auto& f : c.files) before.push_back(bytes_of(f));

        fill_disk();
        dur::set_round(w.state, 2);
        c.save(2);
        for (std::size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(bytes_of(c.files[i]), before[i]) << c.files[i];
        EXPECT_EQ(c.loaded_round(), 1);
        EXPECT_EQ(hidden_files(prog), std::vector<std::string>{});
        EXPECT_EQ(hidden_files(temp), std::vector<std::string>{});

        // With space again the same save goes through: the failure above was the full disk.
        free_disk();
        dur::set_round(w.state, 3);
        c.save(3);
        EXPECT_EQ(c.loaded_round(), 3);
    }
}
