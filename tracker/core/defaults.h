// Build-time values the tracker uses when no file names others.
#pragma once

namespace calvora::tracker {
inline constexpr const char* DEFAULT_API_URL = CALVORA_DEFAULT_API_URL;
inline constexpr const char* PORTAL_URL = CALVORA_PORTAL_URL;
inline constexpr const char* DEFAULT_DISCORD_APP_ID = CALVORA_DISCORD_APP_ID;
}  // namespace calvora::tracker
