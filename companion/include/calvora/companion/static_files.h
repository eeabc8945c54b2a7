// Mapping a request path onto a file of the UI folder, never outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace calvora::companion {

// `url_path` is the decoded path without query. "." and ".." segments are dropped (as the
// classic static handler does); a folder gives its index.html; a result that is missing, or
// whose real path (symlinks followed) leaves `root`, gives nullopt.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         const std::string& url_path);
std::string content_type_for(const std::filesystem::path& file);

struct StaticFile {
    std::string data;
    std::string content_type;
};

// The UI folder held open: each request resolves its path beneath it in the kernel
// (openat2 with RESOLVE_BENEATH, so no "..", absolute path or symlink can lead out), with
// resolve_static_path as the fallback where the kernel lacks openat2.
class StaticRoot {
public:
    explicit StaticRoot(std::filesystem::path root);
    ~StaticRoot();
    StaticRoot(const StaticRoot&) = delete;
    StaticRoot& operator=(const StaticRoot&) = delete;
    std::optional<StaticFile> read(const std::string& url_path, std::size_t max_bytes) const;

private:
    std::filesystem::path m_root;
    int m_fd = -1;
};

}  // namespace calvora::companion
