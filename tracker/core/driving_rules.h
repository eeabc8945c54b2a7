// The company's speed rules, one constant each, for every part of the tracker that applies or
// shows them (the texts that quote them stay as they are).
#pragma once

namespace calvora::tracker::core {

inline constexpr double SPEED_WARNING_KMH = 91.0;  // a beep from here
inline constexpr double SPEED_LIMIT_KMH = 95.0;    // above it the job is disqualified

}  // namespace calvora::tracker::core
