// The toolkit platform the programs ask for: X whenever an X display is there, unless the user
// chose one.
#include <gtest/gtest.h>

#include "calvora/platform/display_session.h"

namespace plat = calvora::platform;

TEST(DisplaySession, XWheneverAnXDisplayIsThereUnlessTheUserChose) {
    struct Case {
        const char* display;
        const char* user_choice;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {":0", nullptr, "xcb"},            // X11 session, or a Wayland session's XWayland
        {":1", "", "xcb"},                 // set but empty: Qt ignores it too
        {":0", "wayland", std::nullopt},   // the user's own choice stands
        {":0", "offscreen", std::nullopt},
        {nullptr, nullptr, std::nullopt},  // Wayland without XWayland: left to the toolkit
        {"", nullptr, std::nullopt},
        {nullptr, "xcb", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::preferred_toolkit_platform(c.display, c.user_choice), c.expected)
            << (c.display ? c.display : "(unset)") << " / " << (c.user_choice ? c.user_choice : "(unset)");
    }
}
