/*
 * Converts between physical and logical pixels by a display scale, treating an unusable scale as
 * 1.0: 150 physical pixels at 1.5 are 100 logical.
 */
#include "calvora/platform/display_scale.h"

#include <climits>
#include <cmath>

namespace calvora::platform {

namespace {

double usable(double scale) { return std::isfinite(scale) && scale > 0.0 ? scale : 1.0; }

int nearest(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::round(v);  // halves away from zero
    // Clamped before the cast, because converting an out-of-range double to int is undefined.
    if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(r);
}

}  // namespace

int to_logical_pixels(double physical, double scale) { return nearest(physical / usable(scale)); }

int to_physical_pixels(double logical, double scale) { return nearest(logical * usable(scale)); }

}  // namespace calvora::platform
