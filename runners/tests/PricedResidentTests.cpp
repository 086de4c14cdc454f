/*
 * Checks a price taken from the resident bytes a process holds, with a margin the class brings
 * itself. A price() call may keep the figure of the call before, so a case's prices run in order
 * on one object, and current() must repeat the last result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runners/peak/PricedResident.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;

TEST(PricedResidentTest, RerunsArePricedAlikeWhileTheProcessStaysUnderThePrice) {
    // Each case: what the process holds at successive prices (with the growth a price expects),
    // and the figure each price takes.
    struct Price {
        std::uint64_t resident;
        std::uint64_t expectedGrowth;
        std::uint64_t priced;
    };
    struct Case {
        const char* name;
        std::vector<Price> prices;
    };
    // 100 MiB plus 2 MiB of expected growth plus the 1 MiB margin makes 103 MiB, which still
    // covers 101 MiB + 700,000 bytes. Holding 95 MiB leaves a price of 101 standing; holding 90
    // lowers it to 91. Near UINT64_MAX adding the margin or the growth would wrap, so the price
    // stops at UINT64_MAX.
    const std::vector<Case> cases{
        {"the margin, rounded up to a whole grain", {{100 * MiB + 1, 0, 102 * MiB}}},
        {"a resident figure on a grain", {{100 * MiB, 0, 101 * MiB}}},
        {"a tenth of a MiB more, then less, priced alike",
         {{100 * MiB + 300'000, 0, 102 * MiB}, {100 * MiB + 400'000, 0, 102 * MiB}, {100 * MiB, 0, 102 * MiB}}},
        {"a price before a verification, then the run's after it",
         {{100 * MiB, 2 * MiB, 103 * MiB}, {101 * MiB + 700'000, 0, 103 * MiB}}},
        {"growth past the price follows at once",
         {{100 * MiB, 0, 101 * MiB}, {101 * MiB + 1, 0, 103 * MiB}, {101 * MiB + 2, 0, 103 * MiB}}},
        {"a small release keeps the price, a large one lowers it",
         {{100 * MiB, 0, 101 * MiB}, {95 * MiB, 0, 101 * MiB}, {90 * MiB, 0, 91 * MiB}}},
        {"saturates", {{UINT64_MAX - 5, 0, UINT64_MAX}, {UINT64_MAX, 7, UINT64_MAX}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PricedResident priced;
        EXPECT_FALSE(priced.current());
        for (const Price& p : c.prices) {
            EXPECT_EQ(priced.price(p.resident, p.expectedGrowth), p.priced) << p.resident;
            EXPECT_EQ(priced.current(), p.priced);
        }
    }
}

}  // namespace
}  // namespace corvane
