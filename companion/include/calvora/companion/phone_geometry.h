// Window geometry of the phone: portrait size and place, the landscape ("cinema") size.
#pragma once

namespace calvora::companion {

inline constexpr int POCKET_W = 180, POCKET_H = 140;
inline constexpr int OPEN_W = 260, OPEN_H = 554;
inline constexpr int SCREEN_MARGIN = 20;
inline constexpr int CINEMA_MIN_W = 640;
inline constexpr int PORTRAIT_CORNER = 90, LANDSCAPE_CORNER = 44;

struct Size {
    int w = 0, h = 0;
    bool operator==(const Size&) const = default;
};
struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// The portrait size on a screen: 260 x 554, smaller when the screen is.
Size initial_open_size(int screen_w, int screen_h);
// Portrait place: the saved one clamped to the screen, else the bottom-right corner.
Point open_position(int screen_w, int screen_h, Size open, const Point* saved);
// The largest 16:9 window that leaves room for a taskbar.
Size cinema_size(int screen_w, int screen_h);
// Where the landscape window goes: centred, 20 pixels above the middle.
Point cinema_position(int screen_w, int screen_h, Size cinema);

}  // namespace calvora::companion
