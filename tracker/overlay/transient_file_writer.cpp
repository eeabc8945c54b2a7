// Swap-in replacement of the companion data files.
#include "overlay/transient_file_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace calvora::tracker::overlay {

namespace {

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

timespec one_ms_after(timespec t) {
    t.tv_nsec += 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    return t;
}

bool write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool swap(const char* a, const char* b) {
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0;
}

}  // namespace

bool TransientFileWriter::write(const std::filesystem::path& path, std::string_view data) {
    Copy& copy = m_copies[path.string()];
    if (!copy.written) {
        // Keep the permissions a file found in place had; new files are owner-only.
        struct stat old {};
        copy.mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0600;
    }
    std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, data);
    struct stat st {};
    if (ok && ::fstat(fd, &st) != 0) ok = false;
    if (ok && (st.st_mode & 07777) != copy.mode) ::fchmod(fd, copy.mode);
    timespec mtime = st.st_mtim;
    if (ok && copy.written && !later(mtime, copy.mtime)) {
        // Two writes inside one tick of the file system's clock would leave the time unchanged
        // and the companion would miss the second one: set it past the previous write.
        mtime = one_ms_after(copy.mtime);
        const timespec times[2] = {{0, UTIME_OMIT}, mtime};
        ::futimens(fd, times);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (copy.written && swap(tmp.c_str(), path.c_str())) {
        // The old file now has the temporary name. Should it not be a file any more (a folder
        // put in its place), put it back: a rename would have refused to replace it.
        if (::unlink(tmp.c_str()) != 0 && errno == EISDIR) {
            swap(tmp.c_str(), path.c_str());
            ::unlink(tmp.c_str());
            copy.written = false;
            return false;
        }
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        copy.written = false;
        return false;
    }
    copy.written = true;
    copy.mtime = mtime;
    return true;
}

}  // namespace calvora::tracker::overlay
