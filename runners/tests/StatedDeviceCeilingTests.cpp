#include "runners/StatedDeviceCeiling.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(StatedDeviceCeiling, ThisMachineStatesNoProcessLimitAndKeepsItsFirstAnswer) {
    EXPECT_EQ(StatedDeviceCeiling::processLimitBytes(), std::nullopt);
    EXPECT_TRUE(StatedDeviceCeiling::hasNoProcessLimit());
    EXPECT_EQ(StatedDeviceCeiling::processLimitBytes(), StatedDeviceCeiling::processLimitBytes());
}

TEST(StatedDeviceCeiling, AStatedLimitIsTheProfilesLimit) {
    DeviceProfile limited;
    limited.processLimitBytes = 6'000'000'000;
    EXPECT_EQ(StatedDeviceCeiling::of(limited), 6'000'000'000u);
    EXPECT_FALSE(StatedDeviceCeiling::hasNoProcessLimit(StatedDeviceCeiling::of(limited)));
    EXPECT_TRUE(StatedDeviceCeiling::hasNoProcessLimit(StatedDeviceCeiling::of(DeviceProfile{})));
}

}  // namespace
}  // namespace corvane
