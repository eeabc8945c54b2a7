// The display fixture itself: a window manager and a compositor answer on a private display.
// gtest first: Xlib defines macros (None, Bool) that clash with gtest names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "x_display.h"

namespace calvora::test {
namespace {

TEST(XDisplayFixture, StartsServerWindowManagerAndCompositorAndExportsDisplay) {
    auto& x = XDisplay::shared();
    ASSERT_TRUE(x.ok()) << x.error();
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_EQ(std::string(std::getenv("DISPLAY")), x.name());
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)), None);
    XCloseDisplay(d);
    EXPECT_EQ(x.run("xdotool getmouselocation >/dev/null"), 0);
    EXPECT_NE(x.run("exit 3"), 0);
}

TEST(XDisplayFixture, TwoDisplaysCoexistAndTheInnerOneRestoresDisplayWhenStopped) {
    auto& outer = XDisplay::shared();
    ASSERT_TRUE(outer.ok()) << outer.error();
    std::string inner_name;
    {
        XDisplay inner(XDisplay::Options{.window_manager = false, .compositor = false});
        ASSERT_TRUE(inner.ok()) << inner.error();
        inner_name = inner.name();
        EXPECT_NE(inner_name, outer.name());
        EXPECT_EQ(std::string(std::getenv("DISPLAY")), inner_name);
    }
    EXPECT_EQ(std::string(std::getenv("DISPLAY")), outer.name());
    EXPECT_EQ(XOpenDisplay(inner_name.c_str()), nullptr);
}

}  // namespace
}  // namespace calvora::test
