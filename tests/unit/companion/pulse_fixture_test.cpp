// The private sound server fixture comes up, answers clients, and goes away with the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pulse_server.h"

namespace calvora::test {
namespace {

TEST(PulseServerFixture, StartsAPrivateServerWithTheNullSink) {
    std::string address;
    {
        PulseServer pulse;
        ASSERT_TRUE(pulse.ok());
        address = pulse.address();
        EXPECT_EQ(std::getenv("PULSE_SERVER"), address);
        EXPECT_EQ(std::system("pactl list short sinks | grep -q calvora_null"), 0);
    }
    EXPECT_EQ(std::getenv("PULSE_SERVER"), nullptr);
    EXPECT_NE(std::system(("PULSE_SERVER=" + address + " pactl info >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace calvora::test
