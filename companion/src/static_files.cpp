#include "calvora/companion/static_files.h"

#include <algorithm>
#include <map>

namespace calvora::companion {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_static_path(const fs::path& root, const std::string& url_path) {
    if (url_path.find('\0') != std::string::npos) return std::nullopt;
    fs::path rel;
    std::size_t start = 0;
    while (start <= url_path.size()) {
        std::size_t end = url_path.find('/', start);
        if (end == std::string::npos) end = url_path.size();
        const std::string seg = url_path.substr(start, end - start);
        if (!seg.empty() && seg != "." && seg != "..") rel /= seg;
        start = end + 1;
    }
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
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace calvora::companion
