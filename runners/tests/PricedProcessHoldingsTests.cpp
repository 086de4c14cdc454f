// A process's priced holdings: what it holds with the owner's margin, in whole margins, kept while
// the process stays under it, raised at once past it and lowered only after a large release.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "runners/peak/PricedProcessHoldings.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t MiB = 1ull << 20;

// A price is held plus expected growth plus the margin, rounded up to a whole margin. It stands
// while held plus growth is at most that price, and falls only when a fresh figure would be far
// lower.
TEST(PricedProcessHoldings, RerunsArePricedAlikeWhileTheProcessStaysUnderThePrice) {
    // Each case: the owner's margin, what the process holds at successive prices (with the growth a
    // price expects), and the figure each price takes.
    struct Price {
        std::uint64_t held;
        std::uint64_t expectedGrowth;
        std::uint64_t priced;
    };
    struct Case {
        const char* name;
        std::uint64_t margin;
        std::vector<Price> prices;
    };
    constexpr std::uint64_t run = PricedProcessHoldings::runMarginBytes;
    constexpr std::uint64_t window = PricedProcessHoldings::windowMarginBytes;
    // With a run margin of 1 MiB, 100 MiB + 1 byte becomes 101 MiB + 1 and rounds up to 102 MiB.
    // After a price of 101 MiB, holding one byte more than that gives 103. On release, holding 95
    // MiB keeps 101, since a fresh figure would be 96, while holding 90 drops it to 91. In window
    // margins, 13 held would give 14 against a price of 21 and changes nothing; 12 held gives 13,
    // eight margins lower, and is taken.
    const std::vector<Case> cases{
        {"the margin, rounded up to a whole margin", run, {{100 * MiB + 1, 0, 102 * MiB}}},
        {"a figure on a whole margin", run, {{100 * MiB, 0, 101 * MiB}}},
        {"nothing held yet", window, {{0, 0, window}}},
        {"a tenth of a MiB more, then less, priced alike",
         run,
         {{100 * MiB + 300'000, 0, 102 * MiB}, {100 * MiB + 400'000, 0, 102 * MiB}, {100 * MiB, 0, 102 * MiB}}},
        {"a price before a verification, then the run's after it",
         run,
         {{100 * MiB, 2 * MiB, 103 * MiB}, {101 * MiB + 700'000, 0, 103 * MiB}}},
        {"growth past the price follows at once",
         run,
         {{100 * MiB, 0, 101 * MiB}, {101 * MiB + 1, 0, 103 * MiB}, {101 * MiB + 2, 0, 103 * MiB}}},
        {"a small release keeps the price, a large one lowers it",
         run,
         {{100 * MiB, 0, 101 * MiB}, {95 * MiB, 0, 101 * MiB}, {90 * MiB, 0, 91 * MiB}}},
        {"a window growing past the next whole margin keeps its dial's price",
         window,
         {{3 * window + 1, 0, 5 * window}, {4 * window + 5, 0, 5 * window}, {5 * window, 0, 5 * window}}},
        {"a window past its price follows it",
         window,
         {{3 * window + 1, 0, 5 * window}, {5 * window + 1, 0, 7 * window}}},
        {"a window's release of eight margins lowers it",
         window,
         {{20 * window, 0, 21 * window}, {13 * window, 0, 21 * window}, {12 * window, 0, 13 * window}}},
        {"saturates", run, {{UINT64_MAX - 5, 0, UINT64_MAX}, {UINT64_MAX, 7, UINT64_MAX}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, since a price depends on the one before. price() is told
        // what is held, so the reader may return nothing.
        PricedProcessHoldings priced(c.margin, [] { return std::nullopt; });
        EXPECT_FALSE(priced.current());
        const Price& first = c.prices.front();
        // This sum is plain and could wrap, so a case's first price must not overflow. The
        // saturating case puts its growth of 7 second for that reason.
        EXPECT_EQ(PricedProcessHoldings::firstPrice(first.held + first.expectedGrowth, c.margin), first.priced)
            << "a figure priced without an object is the one a first price takes";
        for (const Price& p : c.prices) {
            EXPECT_EQ(priced.price(p.held, p.expectedGrowth), p.priced) << p.held;
            EXPECT_EQ(priced.current(), p.priced);
        }
    }
}

TEST(PricedProcessHoldings, PricesWhatItReadsOnlyWhenAsked) {
    std::optional<std::uint64_t> held = 3 * MiB + 1;
    int reads = 0;
    PricedProcessHoldings holdings(PricedProcessHoldings::runMarginBytes, [&] {
        ++reads;
        return held;
    });
    EXPECT_EQ(reads, 0) << "nothing is read before a turn is priced";
    EXPECT_EQ(holdings.priceNow(), 5 * MiB);
    held = 4 * MiB;
    EXPECT_EQ(holdings.priceNow(), 5 * MiB);
    // 4 MiB held plus MiB + 1 passes the standing 5 MiB by one byte, so a new price is taken: 6
    // MiB + 1 rounded up to 7 MiB.
    EXPECT_EQ(holdings.priceNow(MiB + 1), 7 * MiB) << "the growth a price expects counts";
    held = std::nullopt;
    EXPECT_EQ(holdings.priceNow(), std::nullopt) << "an unreadable process is not priced";
    EXPECT_EQ(holdings.current(), 7 * MiB) << "and its last price stays";
    // One read for each priceNow(), the failed one included; current() reads nothing.
    EXPECT_EQ(reads, 4);
    EXPECT_TRUE(PricedProcessHoldings::heldBytesNow()) << "this process's own status is readable";
}

TEST(PricedProcessHoldings, ThreadsPricingAtOnceShareOneFigure) {
    PricedProcessHoldings holdings(PricedProcessHoldings::windowMarginBytes, [] { return std::nullopt; });
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and none moves.
    std::vector<std::uint64_t> prices(8);
    for (std::size_t t = 0; t < prices.size(); ++t) {
        threads.emplace_back([&, t] { prices[t] = holdings.price(100 * MiB + t * 4096); });
    }
    for (std::thread& thread : threads) thread.join();
    // The held figures lie within 28 KiB of each other and round to the same price, so the order
    // in which the threads get in does not matter.
    for (const std::uint64_t price : prices) EXPECT_EQ(price, 128 * MiB);
}

}  // namespace
}  // namespace corvane
