// Whole-file replace and bounded reads, including what may stand in a file's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "calvora/shared/atomic_file.h"
#include "test_env.h"

namespace sh = calvora::shared;
namespace t = calvora::test;
namespace fs = std::filesystem;

namespace {
// Keeps only the nine permission bits, so the result compares directly with an octal mode; the
// file type in st_mode is masked off.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

TEST(AtomicFile, ReplacesWholeOwnerOnlyAndLeavesNoTemporaryFile) {
    const auto dir = t::make_temp_dir("atomic");
    const auto file = dir / "f.json";
    ASSERT_TRUE(sh::write_file_atomic(file, "first", sh::Durability::flushed));
    EXPECT_EQ(mode_of(file), 0600u);  // new files are owner-only
    // An older file readable by others does not hand its rights on.
    for (const mode_t older : {0644u, 0666u, 0755u}) {
        ::chmod(file.c_str(), older);
        // The content lands in a new file that takes over the name, so the mode set just above
        // goes away with the old file.
        ASSERT_TRUE(sh::write_file_atomic(file, "second"));
        EXPECT_EQ(t::read_text(file), "second");
        EXPECT_EQ(mode_of(file), 0600u) << std::oct << older;
    }
    // Counts the folder's entries: one means that only f.json is left after four writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A missing parent folder is a failure; it is not created on the way.
    EXPECT_FALSE(sh::write_file_atomic(dir / "missing" / "f.json", "x"));
    fs::create_directory(dir / "d");
    EXPECT_FALSE(sh::write_file_atomic(dir / "d", "x"));  // a folder in the file's place stays
    EXPECT_TRUE(fs::is_directory(dir / "d"));
    // f.json and d: the failed write onto the folder took its temporary file away again.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(AtomicFile, BoundedReadRefusesWhatIsNotASmallRegularFile) {
    const auto dir = t::make_temp_dir("read");
    t::write_text(dir / "ten", "0123456789");
    // The limit is inclusive. Ten bytes pass with a limit of 10, while a limit of 9 gives nothing
    // at all rather than the first nine bytes.
    EXPECT_EQ(sh::read_file_limited(dir / "ten", 10), "0123456789");
    EXPECT_EQ(sh::read_file_limited(dir / "ten", 9), std::nullopt);
    EXPECT_EQ(sh::read_file_limited(dir / "missing", 10), std::nullopt);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(sh::read_file_limited(dir / "folder", 10), std::nullopt);

    // A FIFO with no writer would block a plain open forever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Runs on its own thread so that a blocked open shows up as a timeout here instead of hanging
    // the whole test run.
    auto read = std::async(std::launch::async, [&] { return sh::read_file_limited(dir / "fifo", 10); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int release = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);  // let the reader go
        read.wait();
        ::close(release);
        FAIL() << "reading a FIFO blocked";
    }
    EXPECT_EQ(read.get(), std::nullopt);
}

TEST(AtomicFile, TemporaryFileIsCloseOnExec) {
    // Watch this process's open files while large writes run: every temporary seen open must
    // carry O_CLOEXEC, so a program started meanwhile never inherits it.
    const auto dir = t::make_temp_dir("cloexec");
    const auto file = dir / "big.json";
    // The temporary file sits beside its target, named with a leading dot, the file name, a dot
    // and a suffix; this prefix picks it out among the process's descriptors.
    const std::string prefix = (dir / ".big.json.").string();
    std::atomic<bool> writing{true};
    std::atomic<int> seen{0}, inheritable{0};
    std::thread watcher([&] {
        while (writing) {
            std::error_code ec;
            // Descriptors come and go during the scan, hence the error_code overloads. After a
            // failed read_symlink, the increment sets ec anew, so one vanished entry doesn't end
            // the pass.
            for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path target = fs::read_symlink(it->path(), ec);
                if (ec || target.string().rfind(prefix, 0) != 0) continue;
                std::istringstream info(t::read_text("/proc/self/fdinfo/" + it->path().filename().string()));
                std::string key, flags;
                // Skips word by word to the "flags:" label; the value is the word after it. If the
                // text ends first, the next extraction fails and the entry is passed over.
                while (info >> key && key != "flags:") {
                }
                if (!(info >> flags)) continue;  // closed meanwhile
                ++seen;
                // fdinfo prints the flags in octal, hence base 8.
                if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) == 0) ++inheritable;
            }
        }
    });
    // 8 MiB keeps each temporary file open long enough for the watcher to catch it.
    const std::string data(8 << 20, 'x');
    // Stops after 20 sightings, or after 200 writes if the watcher rarely gets a look.
    for (int i = 0; i < 200 && seen < 20; ++i) ASSERT_TRUE(sh::write_file_atomic(file, data));
    // Has to come before the join, since the watcher loops until it sees this.
    writing = false;
    watcher.join();
    // With no sighting the check below would pass without having tested anything.
    ASSERT_GT(seen.load(), 0) << "no temporary file was caught open";
    EXPECT_EQ(inheritable.load(), 0) << "of " << seen.load();
}

TEST(AtomicFile, StaleTemporariesOfTheFileAreRemovedOthersStay) {
    const auto dir = t::make_temp_dir("stale");
    const auto file = dir / "tracker_config.json";
    t::write_text(file, "{}");
    struct Entry {
        std::string name;
        bool removed;
    };
    // A match needs the leading dot, the exact file name and six letters or digits: five, seven or
    // a hyphen among them don't count.
    const std::vector<Entry> entries = {
        {".tracker_config.json.Ab3xZ9", true},    // what a killed save leaves
        {".tracker_config.json.000000", true},
        {".tracker_config.json.Ab3xZ", false},    // not the temporary's pattern
        {".tracker_config.json.Ab3xZ90", false},
        {".tracker_config.json.Ab-xZ9", false},
        {"tracker_config.json.Ab3xZ9", false},
        {".tracker_session_state.json.Ab3xZ9", false},  // another file's
        {".tracker_config.json.bak", false},
    };
    for (const auto& e : entries) t::write_text(dir / e.name, "partial");
    // Dir123 and Lnk123 are valid six-character suffixes, so only the entry's type can spare these
    // two.
    fs::create_directory(dir / ".tracker_config.json.Dir123");             // never a folder
    fs::create_symlink(file, dir / ".tracker_config.json.Lnk123");        // nor a link
    // The result counts the files removed, here the first two entries.
    EXPECT_EQ(sh::remove_stale_temporaries(file), 2);
    for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_directory(dir / ".tracker_config.json.Dir123"));
    EXPECT_TRUE(fs::is_symlink(dir / ".tracker_config.json.Lnk123"));
    EXPECT_EQ(t::read_text(file), "{}");
    // A folder that doesn't exist counts as nothing to remove, not as an error.
    EXPECT_EQ(sh::remove_stale_temporaries(dir / "missing-folder" / "f.json"), 0);
}
