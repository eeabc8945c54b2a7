// gtest main for logic tests: private folders first, then the tests.
#include <gtest/gtest.h>

#include "test_env.h"

int main(int argc, char** argv) {
    calvora::test::init_test_environment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
