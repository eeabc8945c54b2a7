/*
 * Reads files below one root folder and picks their content type by extension. StaticRoot keeps
 * the folder open, and read opens the cleaned path relative to that descriptor, so the kernel
 * itself enforces the boundary during the open. Where this cannot be used, resolve_static_path
 * compares real paths and the file is then read by name. Both ways answer a folder with its
 * index.html.
 */
#include "calvora/companion/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "calvora/shared/atomic_file.h"

namespace calvora::companion {

namespace fs = std::filesystem;

namespace {
// The path's segments without empty, "." and ".." ones (they are dropped, never followed).
std::optional<fs::path> relative_part(const std::string& url_path) {
    // The system call would stop at a zero byte and open another name than the one whose extension
    // is looked up.
    if (url_path.find('\0') != std::string::npos) return std::nullopt;
    fs::path rel;
    std::size_t start = 0;
    while (start <= url_path.size()) {
        std::size_t end = url_path.find('/', start);
        if (end == std::string::npos) end = url_path.size();
        const std::string seg = url_path.substr(start, end - start);
        // The segment before a dropped ".." stays: /a/../b becomes a/b. Segments hold no slash, so
        // appending one can never make the path absolute.
        if (!seg.empty() && seg != "." && seg != "..") rel /= seg;
        start = end + 1;
    }
    return rel;
}

int open_beneath(int dir_fd, const char* path) {
    // Must start zeroed: openat2 refuses a nonzero mode when no file is to be created.
    open_how how{};
    // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; read_fd then
    // refuses it as not a regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // Links are followed only while they stay below dir_fd. An absolute link is refused even if it
    // points back inside.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

std::optional<std::string> read_fd(int fd, std::size_t max_bytes) {
    struct stat st{};
    // Asked of the open descriptor, so the file checked is the file read. The size limit is
    // applied before the buffer is allocated.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_bytes) {
        return std::nullopt;
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        // A signal may interrupt the read before any byte arrives; the same offset is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat ends early, and the zeros that filled the rest of the buffer
    // are cut off.
    data.resize(got);
    return data;
}
}  // namespace

StaticRoot::StaticRoot(fs::path root) : m_root(std::move(root)) {
    // If this fails, m_fd stays negative and read goes by real paths.
    m_fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

StaticRoot::~StaticRoot() {
    if (m_fd >= 0) ::close(m_fd);
}

std::optional<StaticFile> StaticRoot::read(const std::string& url_path, std::size_t max_bytes) const {
    const auto rel = relative_part(url_path);
    if (!rel) return std::nullopt;
    const std::string rel_text = rel->empty() ? std::string(".") : rel->string();
    int fd = m_fd >= 0 ? open_beneath(m_fd, rel_text.c_str()) : -1;
    // errno still belongs to openat2 here, so no other call may come between. ENOSYS means the
    // kernel lacks it, and EPERM is what a system call filter may return. Other errors, such as a
    // path that leaves the root, get no second try.
    if (fd < 0 && (m_fd < 0 || errno == ENOSYS || errno == EPERM)) {
        // No openat2 here: resolve by real paths instead.
        const auto file = resolve_static_path(m_root, url_path);
        if (!file) return std::nullopt;
        auto data = shared::read_file_limited(*file, max_bytes);
        if (!data) return std::nullopt;
        return StaticFile{std::move(*data), content_type_for(*file)};
    }
    if (fd < 0) return std::nullopt;
    fs::path name = rel->empty() ? fs::path("index.html") : *rel;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Opened relative to the folder just checked, which is now the boundary: an index.html
        // linking outside its own folder is refused, even if the target is under the root.
        const int index = open_beneath(fd, "index.html");
        ::close(fd);
        fd = index;
        name = "index.html";
        if (fd < 0) return std::nullopt;
    }
    auto data = read_fd(fd, max_bytes);
    ::close(fd);
    if (!data) return std::nullopt;
    return StaticFile{std::move(*data), content_type_for(name)};
}

std::optional<fs::path> resolve_static_path(const fs::path& root, const std::string& url_path) {
    const auto rel_part = relative_part(url_path);
    if (!rel_part) return std::nullopt;
    const fs::path& rel = *rel_part;
    std::error_code ec;
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path candidate = real_root / rel;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    // Symlinks inside the folder may point anywhere: only files really under it are served.
    const auto [root_end, real_it] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    // Compared by path parts, so with root /srv/www the file /srv/www2/a does not match, though
    // its text begins the same.
    if (root_end != real_root.end()) return std::nullopt;
    return real;
}

std::string content_type_for(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".webp", "image/webp"},               {".ico", "image/x-icon"},
        {".mp3", "audio/mpeg"},                {".wav", "audio/x-wav"},
        {".ogg", "audio/ogg"},                 {".woff", "font/woff"},
        {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
    };
    std::string ext = file.extension().string();
    // Makes .PNG match .png. The unsigned char matters because tolower is undefined for negative
    // values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace calvora::companion
