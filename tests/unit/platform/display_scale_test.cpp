// Physical and logical pixels under the display scales drivers use, with the toolkit's rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calvora/platform/display_scale.h"

namespace plat = calvora::platform;

// Both tables lean on exact halves, negative ones included, because that is where rounding rules
// differ: -3 at 1.5 is -4.5 and must give -5, where rounding halves up would give -4.
TEST(DisplayScale, OneRoundingRuleBothWays) {
    struct Case {
        double scale;
        int logical, physical;  // logical -> physical
    };
    const Case to_physical[] = {
        {1.0, 1640, 1640}, {1.25, 1640, 2050}, {1.25, 466, 583},  // 582.5: halves away from zero
        {1.25, 554, 693},  {2.0, 1640, 3280},  {1.5, -3, -5},     // -4.5
        {1.75, 0, 0},
    };
    for (const auto& c : to_physical) {
        EXPECT_EQ(plat::to_physical_pixels(c.logical, c.scale), c.physical) << c.logical << " at " << c.scale;
    }
    struct Back {
        double scale;
        int physical, logical;  // physical -> logical
    };
    const Back to_logical[] = {
        {1.0, 1641, 1641}, {1.25, 2050, 1640}, {1.25, 583, 466}, {2.0, 1641, 821},  // 820.5
        {2.0, -31, -16},   {1.5, 100, 67},
    };
    for (const auto& c : to_logical) {
        EXPECT_EQ(plat::to_logical_pixels(c.physical, c.scale), c.logical) << c.physical << " at " << c.scale;
    }
}

TEST(DisplayScale, ALogicalPlaceSurvivesTheRoundTripAtEveryScaleDriversUse) {
    // The trip is exact because rounding to physical is off by at most 0.5, which shrinks when
    // divided by a scale above one: 466 at 1.25 goes 582.5, 583, 466.4 and back to 466.
    for (const double scale : {1.0, 1.25, 1.5, 1.75, 2.0, 3.0}) {
        for (int logical = -500; logical <= 5000; ++logical) {
            ASSERT_EQ(plat::to_logical_pixels(plat::to_physical_pixels(logical, scale), scale), logical) << scale;
        }
    }
}

TEST(DisplayScale, AScaleThatIsNotANumberCountsAsOne) {
    // Testing for a finite scale would not be enough: 0.0 and -2.0 are finite, yet they too must
    // leave the pixels unchanged.
    for (const double scale : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(plat::to_physical_pixels(1640, scale), 1640);
        EXPECT_EQ(plat::to_logical_pixels(466, scale), 466);
    }
}
