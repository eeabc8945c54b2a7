// The game's plugin interface as far as the mirror needs it: the two exports, the init
// parameters (version 1.00 / 1.01, x86-64) and the event ids.
#pragma once

#include <cstdint>

namespace calvora::mirror {

// Major version in the high 16 bits, minor in the low: 0x00010001 is 1.01.
inline constexpr std::uint32_t API_VERSION_1_00 = 0x00010000;
inline constexpr std::uint32_t API_VERSION_1_01 = 0x00010001;

inline constexpr std::int32_t RESULT_OK = 0;
// Returned by init only for an unknown version; its other failures leave the plugin inert and
// still give RESULT_OK.
inline constexpr std::int32_t RESULT_UNSUPPORTED = -1;

inline constexpr std::uint32_t EVENT_FRAME_START = 1;
inline constexpr std::uint32_t EVENT_FRAME_END = 2;
inline constexpr std::uint32_t EVENT_PAUSED = 3;
inline constexpr std::uint32_t EVENT_STARTED = 4;

inline constexpr std::int32_t LOG_MESSAGE = 0;
inline constexpr std::int32_t LOG_WARNING = 1;
inline constexpr std::int32_t LOG_ERROR = 2;

using LogFn = void (*)(std::int32_t type, const char* message);
using EventCallback = void (*)(std::uint32_t event, const void* event_info, void* context);
using RegisterForEventFn = std::int32_t (*)(std::uint32_t event, EventCallback callback, void* context);
using UnregisterFromEventFn = std::int32_t (*)(std::uint32_t event);

// Init casts the game's raw pointer to this, so field order and sizes must stay as they are.
struct InitParams {
    const char* game_name;
    const char* game_id;
    std::uint32_t game_version;
    // Fills bytes 20 to 23, so `log` starts at offset 24, aligned for an 8-byte pointer.
    std::uint32_t padding;
    LogFn log;
    RegisterForEventFn register_for_event;
    UnregisterFromEventFn unregister_from_event;
    // Unused by the mirror, but these two complete the size: 24 + 5 * 8 = 64.
    void* register_for_channel;
    void* unregister_from_channel;
};
static_assert(sizeof(void*) != 8 || sizeof(InitParams) == 64, "the game hands over 64 bytes");

}  // namespace calvora::mirror
