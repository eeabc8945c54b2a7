// gtest main for the HUD on a real X display: private folders, then Xvfb + openbox + xcompmgr,
// then a QApplication on the xcb platform, then the tests. Listing the tests starts nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstring>

#include "test_env.h"
#include "xcb_display.h"

int main(int argc, char** argv) {
    calvora::test::init_test_environment();
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    if (!calvora::test::start_xcb_display()) return 1;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
