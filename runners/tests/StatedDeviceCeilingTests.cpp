/*
 * Checks how a process limit becomes a lower stated ceiling, and what stands in when there is no
 * limit. A limit is scaled by one ratio, 5.8 billion bytes for 6 GiB, and rounded down; a cap or a
 * profile's budget can then only lower the result. Without a limit the ceiling is the machine's
 * physical memory, or the budget when a profile is given. The first test reads the machine it runs
 * on, so it holds only where the process has no limit.
 */
#include "runners/StatedDeviceCeiling.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "platform/device/MemoryFacts.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t gib = 1ull << 30;

TEST(StatedDeviceCeiling, ThisMachineStatesNoProcessLimitAndKeepsItsFirstAnswer) {
    EXPECT_EQ(StatedDeviceCeiling::processLimitBytes(), std::nullopt);
    EXPECT_TRUE(StatedDeviceCeiling::hasNoProcessLimit());
    EXPECT_EQ(StatedDeviceCeiling::processLimitBytes(), StatedDeviceCeiling::processLimitBytes());
    // Without a stated limit the ceiling is the machine's memory, read at the call.
    EXPECT_EQ(StatedDeviceCeiling::currentBytes(), physicalMemoryBytes());
    // The typed empty optional picks the overload that takes a possible limit and no cap.
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(std::optional<std::uint64_t>{}), physicalMemoryBytes());
}

TEST(StatedDeviceCeiling, AStatedLimitIsTheProfilesLimit) {
    DeviceProfile limited;
    limited.processLimitBytes = 6'000'000'000;
    EXPECT_EQ(StatedDeviceCeiling::of(limited), 6'000'000'000u);
    EXPECT_FALSE(StatedDeviceCeiling::hasNoProcessLimit(StatedDeviceCeiling::of(limited)));
    EXPECT_TRUE(StatedDeviceCeiling::hasNoProcessLimit(StatedDeviceCeiling::of(DeviceProfile{})));
}

struct LimitCase {
    std::string name;
    std::uint64_t limit;
    std::uint64_t stated;
};
// GoogleTest finds this by the argument's namespace, so it must stay beside the struct; otherwise
// a failure would print the parameter's raw bytes.
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class StatedCeilingOfALimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(StatedCeilingOfALimit, IsExactAndNeverAboveTheLimit) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(StatedDeviceCeiling::statedBytes(c.limit), c.stated);
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(std::optional<std::uint64_t>(c.limit)), c.stated);
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(c.limit, std::nullopt), c.stated);
    EXPECT_LE(c.stated, c.limit);
    // A limit of 0 states 0, so the strict comparison applies only above it.
    if (c.limit > 0) {
        EXPECT_LT(c.stated, c.limit);
    }
}

// The figures are rounded down: 8 GiB gives 8 / 6 of 5'800'000'000, which is 7'733'333'333 and a
// third. The largest limit times the ratio's numerator does not fit in 64 bits, so that case fails
// if the product wraps or goes through a double. The names become parts of test names and may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Limits, StatedCeilingOfALimit,
    ::testing::Values(LimitCase{"SixGiB", 6 * gib, 5'800'000'000}, LimitCase{"EightGiB", 8 * gib, 7'733'333'333},
                      LimitCase{"TwelveGiB", 12 * gib, 11'600'000'000},
                      LimitCase{"SixteenGiB", 16 * gib, 15'466'666'666}, LimitCase{"Zero", 0, 0},
                      LimitCase{"Largest", std::numeric_limits<std::uint64_t>::max(), 16'607'206'877'866'666'665u}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(StatedDeviceCeiling, TheConstantsPairEachSizeWithItsFigure) {
    EXPECT_EQ(StatedDeviceCeiling::sixGiBBytes, 6 * gib);
    EXPECT_EQ(StatedDeviceCeiling::twelveGiBBytes, 12 * gib);
    EXPECT_EQ(StatedDeviceCeiling::statedBytesAtSixGiB, 5'800'000'000u);
    EXPECT_EQ(StatedDeviceCeiling::statedBytesAtTwelveGiB, 11'600'000'000u);
}

TEST(StatedDeviceCeiling, ACapLowersTheStatedCeilingOnly) {
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(8 * gib, 6'000'000'000), 6'000'000'000u);
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(8 * gib, std::nullopt), 7'733'333'333u);
    // 9 GiB is 9'663'676'416 bytes, above the stated 7'733'333'333, so this cap changes nothing.
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(8 * gib, 9 * gib), 7'733'333'333u);
}

TEST(StatedDeviceCeiling, AProfilesCeilingIsItsBudgetUnderItsStatedLimit) {
    DeviceProfile limited;
    limited.processMemoryBudgetBytes = 4'000'000'000;
    limited.processLimitBytes = 8 * gib;
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(limited), 4'000'000'000u);
    // Now the budget is above the 7'733'333'333 stated for 8 GiB, so the limit decides instead of
    // the budget.
    limited.processMemoryBudgetBytes = 9'000'000'000;
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(limited), 7'733'333'333u);
    DeviceProfile unlimited;
    unlimited.processMemoryBudgetBytes = 9'000'000'000;
    EXPECT_EQ(StatedDeviceCeiling::ceilingBytes(unlimited), 9'000'000'000u);
}

}  // namespace
}  // namespace corvane
