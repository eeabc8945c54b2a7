// Whole-file replace and bounded reads, including what may stand in a file's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "calvora/shared/atomic_file.h"
#include "test_env.h"

namespace sh = calvora::shared;
namespace t = calvora::test;
namespace fs = std::filesystem;

namespace {
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

TEST(AtomicFile, ReplacesWholeKeepsRightsAndLeavesNoTemporaryFile) {
    const auto dir = t::make_temp_dir("atomic");
    const auto file = dir / "f.json";
    ASSERT_TRUE(sh::write_file_atomic(file, "first", sh::Durability::flushed));
    EXPECT_EQ(mode_of(file), 0600u);  // new files are owner-only
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(sh::write_file_atomic(file, "second"));
    EXPECT_EQ(t::read_text(file), "second");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    EXPECT_FALSE(sh::write_file_atomic(dir / "missing" / "f.json", "x"));
    fs::create_directory(dir / "d");
    EXPECT_FALSE(sh::write_file_atomic(dir / "d", "x"));  // a folder in the file's place stays
    EXPECT_TRUE(fs::is_directory(dir / "d"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(AtomicFile, BoundedReadRefusesWhatIsNotASmallRegularFile) {
    const auto dir = t::make_temp_dir("read");
    t::write_text(dir / "ten", "0123456789");
    EXPECT_EQ(sh::read_file_limited(dir / "ten", 10), "0123456789");
    EXPECT_EQ(sh::read_file_limited(dir / "ten", 9), std::nullopt);
    EXPECT_EQ(sh::read_file_limited(dir / "missing", 10), std::nullopt);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(sh::read_file_limited(dir / "folder", 10), std::nullopt);

    // A FIFO with no writer would block a plain open forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return sh::read_file_limited(dir / "fifo", 10); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int release = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);  // let the reader go
        read.wait();
        ::close(release);
        FAIL() << "reading a FIFO blocked";
    }
    EXPECT_EQ(read.get(), std::nullopt);
}
