// The one clamp of a double to a whole number, for every text and signature that shows one.
#pragma once

#include <cmath>
#include <limits>

namespace calvora::tracker::core {

// The whole part, cut towards zero; 0 for a value that is not finite; held to the range of a
// long long (a broken telemetry block can hold any float, and the plain cast of one beyond it
// is undefined).
inline long long whole_clamped(double v) {
    if (!std::isfinite(v)) return 0;
    // 2^63 is exact as a double; every double below it (and at or above -2^63) fits.
    constexpr double LIMIT = 9223372036854775808.0;
    if (v >= LIMIT) return std::numeric_limits<long long>::max();
    if (v < -LIMIT) return std::numeric_limits<long long>::min();
    return static_cast<long long>(std::trunc(v));
}

}  // namespace calvora::tracker::core
