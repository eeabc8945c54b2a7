// gtest main for Qt tests: private folders, then the application object (offscreen unless a
// display was chosen for the test), then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "test_env.h"

int main(int argc, char** argv) {
    calvora::test::init_test_environment();
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
