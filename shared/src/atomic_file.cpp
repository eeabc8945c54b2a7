// Temporary-file-then-rename writes and size-bounded reads.
#include "calvora/shared/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace calvora::shared {

namespace fs = std::filesystem;

namespace {

// ".<name>." beside the file; mkostemp adds six letters or digits.
std::string temporary_prefix(const fs::path& path) {
    return (path.parent_path() / ("." + path.filename().string() + ".")).string();
}

constexpr std::size_t TEMPORARY_SUFFIX_LENGTH = 6;

bool is_temporary_suffix(const std::string& s) {
    if (s.size() != TEMPORARY_SUFFIX_LENGTH) return false;
    for (const char c : s) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

}  // namespace

bool write_file_atomic(const fs::path& path, const std::string& data, Durability durability) {
    // A unique name in the same folder: rename stays atomic and no fixed temp name is shared.
    // Close-on-exec: a program started meanwhile (the companion, a browser) must not inherit it.
    std::string tmpl = temporary_prefix(path) + "XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Owner-only, whatever an older file allowed: these files hold credentials and jobs.
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ok && durability == Durability::flushed && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return false;
    }
    if (durability == Durability::flushed) {
        // The rename itself reaches the disk only with the folder's own flush.
        const auto dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

int remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = "." + path.filename().string() + ".";
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    int removed = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!is_temporary_suffix(name.substr(prefix.size()))) continue;
        // Only what a save of ours leaves: a regular file of this user, never a link or a folder.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

std::optional<std::string> read_file_limited(const fs::path& path, std::size_t max_bytes) {
    // O_NONBLOCK: a FIFO put in a file's place must not hang the reader (start-up) forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace calvora::shared
