/*
 * Checks the byte counters for deterministic reads, expert reads and pinned bytes by recording
 * figures and then examining a snapshot. The total is the deterministic plus the expert bytes;
 * pinned bytes are kept apart from it. A sum that would pass the 64-bit maximum stays at that
 * maximum and raises a flag. A flagged snapshot does not balance even against its own figures, so
 * a saturated count cannot pass for an exact one.
 */
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t readAccountingMaxBytes = std::numeric_limits<std::uint64_t>::max();

// Collects the counts an observer is called with. The callback captures this, so a Heard has to
// outlive the accounting that holds its observer; the test therefore declares it before the
// accounting.
struct Heard {
    std::mutex lock;
    std::vector<std::uint64_t> counts;
    DeepSeekV4ReadAccounting::Observer observer() {
        return [this](std::uint64_t n) {
            const std::lock_guard guard(lock);
            counts.push_back(n);
        };
    }
};

TEST(ReadAccounting, FreshSnapshotIsZeroAndBalanced) {
    const DeepSeekV4ReadAccounting accounting;
    const auto snapshot = accounting.snapshot();
    EXPECT_EQ(snapshot, DeepSeekV4ReadAccountingSnapshot(0, 0, 0, false));
    EXPECT_TRUE(snapshot.isBalanced());
    EXPECT_TRUE(snapshot.balances(0, 0));
}

TEST(ReadAccounting, SumsAndObserversSeeEachSuccessfulRead) {
    Heard deterministic;
    Heard expert;
    DeepSeekV4ReadAccounting accounting(deterministic.observer(), expert.observer());
    accounting.recordDeterministicRead(3);
    accounting.recordDeterministicRead(5);
    accounting.recordExpertRead(7);
    // A zero-byte read adds nothing and is not passed on: the expert observer ends up with 7
    // alone.
    accounting.recordExpertRead(0);
    accounting.recordPinnedServed(100);
    const auto snapshot = accounting.snapshot();
    EXPECT_EQ(snapshot.deterministicBytesRead, 8U);
    EXPECT_EQ(snapshot.expertBytesRead, 7U);
    EXPECT_EQ(snapshot.totalBytesRead, 15U);
    EXPECT_EQ(snapshot.pinnedServedBytes, 100U);
    // Served bytes are the bytes read plus the pinned ones: 8 + 100 = 108.
    EXPECT_EQ(snapshot.deterministicBytesServed(), 108U);
    EXPECT_TRUE(snapshot.isBalanced());
    EXPECT_TRUE(snapshot.balances(8, 7));
    EXPECT_FALSE(snapshot.balances(8, 6));
    EXPECT_EQ(deterministic.counts, (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(expert.counts, (std::vector<std::uint64_t>{7}));
}

struct OverflowCase {
    std::string name;
    std::uint64_t deterministic;
    std::uint64_t moreDeterministic;
    std::uint64_t expert;
    std::uint64_t total;
};

std::ostream& operator<<(std::ostream& out, const OverflowCase& c) { return out << c.name; }

class ReadAccountingOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(ReadAccountingOverflow, SaturatesFlagsAndIsNeverBalanced) {
    const auto& c = GetParam();
    DeepSeekV4ReadAccounting accounting;
    accounting.recordDeterministicRead(c.deterministic);
    accounting.recordDeterministicRead(c.moreDeterministic);
    accounting.recordExpertRead(c.expert);
    const auto snapshot = accounting.snapshot();
    EXPECT_EQ(snapshot.totalBytesRead, c.total);
    EXPECT_TRUE(snapshot.didOverflow);
    EXPECT_FALSE(snapshot.isBalanced());
    // The snapshot is compared with its own parts, and overflow still makes the answer false.
    EXPECT_FALSE(snapshot.balances(snapshot.deterministicBytesRead, snapshot.expertBytesRead));
}

// In the first case the deterministic sum itself goes over, maximum + 1. In the second, maximum -
// 1 and 2 each fit and only their total goes over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAccountingOverflow,
    ::testing::Values(OverflowCase{"DeterministicSumSaturates", readAccountingMaxBytes, 1, 0, readAccountingMaxBytes},
                      OverflowCase{"TotalSaturatesAlone", readAccountingMaxBytes - 1, 0, 2, readAccountingMaxBytes}),
    [](const auto& info) { return info.param.name; });

TEST(ReadAccounting, PinnedBytesStayOutOfTheTotal) {
    DeepSeekV4ReadAccounting accounting;
    accounting.recordPinnedServed(readAccountingMaxBytes);
    accounting.recordDeterministicRead(1);
    const auto snapshot = accounting.snapshot();
    EXPECT_EQ(snapshot.totalBytesRead, 1U);
    // Maximum + 1 stays at the maximum here instead of wrapping to 0.
    EXPECT_EQ(snapshot.deterministicBytesServed(), readAccountingMaxBytes);
}

}  // namespace
}  // namespace corvane
