// Pixels under a display scale (QT_SCALE_FACTOR, a high-density screen). What is stored (window
// positions in files) and what X reports are physical pixels; the toolkit places windows in its
// own device-independent (logical) pixels, physical = logical x scale. Every conversion between
// the two goes through these two functions, with one rounding rule: to the nearest pixel, halves
// away from zero, as the toolkit rounds its own geometry, so a place converted here is the pixel
// the toolkit puts the window on.
#pragma once

namespace calvora::platform {

// A scale that is not a positive finite number counts as 1.
int to_logical_pixels(double physical, double scale);
int to_physical_pixels(double logical, double scale);

}  // namespace calvora::platform
