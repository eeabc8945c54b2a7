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

}  // namespace calvora::companion
