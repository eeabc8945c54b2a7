/*
 * Computes window sizes and positions from the screen size and the constants, without keeping any
 * state.
 */
#include "calvora/companion/phone_geometry.h"

#include <algorithm>

namespace calvora::companion {

Size initial_open_size(int screen_w, int screen_h) {
    return {std::min(OPEN_W, screen_w - SCREEN_MARGIN), std::min(OPEN_H, screen_h - SCREEN_MARGIN)};
}

Point open_position(int screen_w, int screen_h, Size open, const Point* saved) {
    if (saved) {
        // The inner max keeps the upper bound from falling below 0, which std::clamp requires. On
        // a 1920 wide screen a saved x of 1800 becomes 1520 for a window 400 wide.
        return {std::clamp(saved->x, 0, std::max(0, screen_w - open.w)),
                std::clamp(saved->y, 0, std::max(0, screen_h - open.h))};
    }
    return {std::max(0, screen_w - open.w - SCREEN_MARGIN), std::max(0, screen_h - open.h - SCREEN_MARGIN - 40)};
}

Size cinema_size(int screen_w, int screen_h) {
    const int max_w = std::max(CINEMA_MIN_W, screen_w - 80);
    const int max_h = std::max(270, static_cast<int>(screen_h * 0.78));
    const int h = std::min(max_h, max_w * 9 / 16);
    return {h * 16 / 9, h};
}

Point cinema_position(int screen_w, int screen_h, Size c) {
    return {std::max(0, (screen_w - c.w) / 2), std::max(0, (screen_h - c.h) / 2 - 20)};
}

}  // namespace calvora::companion
