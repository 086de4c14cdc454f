// A process's priced holdings: read once, in whole steps of the allowance, and the same figure
// however the process grows after it.
#include <gtest/gtest.h>

#include <cstdint>

#include "runners/peak/PricedProcessHoldings.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t holdingsStep = PricedProcessHoldings::growthAllowanceBytes;

TEST(PricedProcessHoldings, PricesTheFirstFigureInWholeStepsAndKeepsIt) {
    std::uint64_t resident = 3 * holdingsStep + 1;
    int reads = 0;
    const PricedProcessHoldings holdings([&] {
        ++reads;
        return resident;
    });
    EXPECT_EQ(reads, 0) << "nothing is read before a turn is priced";
    EXPECT_EQ(holdings.pricedBytes(), 4 * holdingsStep);
    // The process grows past the next step: the price stays.
    resident = 4 * holdingsStep + 5;
    EXPECT_EQ(holdings.pricedBytes(), 4 * holdingsStep);
    EXPECT_EQ(holdings.pricedWithAllowanceBytes(), 5 * holdingsStep);
    EXPECT_EQ(reads, 1);
}

TEST(PricedProcessHoldings, StepsSaturateAndKeepExactMultiples) {
    struct Case {
        std::uint64_t resident;
        std::uint64_t stepped;
    };
    for (const Case& c : {Case{0, 0}, Case{1, holdingsStep}, Case{holdingsStep, holdingsStep},
                          Case{holdingsStep + 1, 2 * holdingsStep}, Case{UINT64_MAX, UINT64_MAX}}) {
        EXPECT_EQ(PricedProcessHoldings::steppedBytes(c.resident), c.stepped) << c.resident;
    }
    const PricedProcessHoldings unreadable([] { return UINT64_MAX; });
    EXPECT_EQ(unreadable.pricedWithAllowanceBytes(), UINT64_MAX);
}

}  // namespace
}  // namespace corvane
