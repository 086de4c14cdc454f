#include <gtest/gtest.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/testing/IsolatedCase.hpp"
#include "qwen4/run/Qwen4BudgetSentry.hpp"
#include "storage/core/MemorySnapshots.hpp"

namespace corvane {
namespace {

constexpr std::uint64_t GB = 1'000'000'000;

// The budget holds the whole process: what it held before the run is charged too.
TEST(Qwen4BudgetSentryTest, TheEntryFootprintIsReportedAndChargedNotSubtracted) {
    Qwen4BudgetSentry sentry(5 * GB, 3 * GB, std::nullopt);
    EXPECT_EQ(sentry.floorBytes(), 3 * GB);
    EXPECT_EQ(sentry.sample(4 * GB, 4 * GB), 4 * GB);
    EXPECT_EQ(sentry.sampleCount(), 1u);
    EXPECT_EQ(sentry.chargedBytes(), 4 * GB);
    EXPECT_EQ(sentry.worstOvershootBytes(), 0u);
    EXPECT_EQ(sentry.sample(6 * GB, 6 * GB), 6 * GB);
    EXPECT_EQ(sentry.worstOvershootBytes(), 1 * GB);
}

TEST(Qwen4BudgetSentryTest, APeakCountsOnlyOnceTheLifetimePeakRoseAboveTheBaseline) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> baseline;
        std::uint64_t expected;
    };
    for (const Case& c : {Case{"baseline 10 GB", 10 * GB, 12 * GB}, Case{"no baseline", std::nullopt, 9 * GB},
                          Case{"baseline above the peak", 13 * GB, 9 * GB}}) {
        SCOPED_TRACE(c.name);
        Qwen4BudgetSentry sentry(100 * GB, 0, c.baseline);
        EXPECT_EQ(sentry.sample(9 * GB, 12 * GB), c.expected);
        EXPECT_EQ(sentry.absoluteBytes(), c.expected);
    }
}

TEST(Qwen4BudgetSentryTest, ChargedBytesEqualToTheBudgetAreNoOvershoot) {
    Qwen4BudgetSentry sentry(1000, 500, std::nullopt);
    EXPECT_EQ(sentry.sample(1000, 0), 1000u);
    EXPECT_EQ(sentry.worstOvershootBytes(), 0u);
    EXPECT_EQ(sentry.sample(1001, 0), 1001u);
    EXPECT_EQ(sentry.worstOvershootBytes(), 1u);
}

TEST(Qwen4BudgetSentryTest, ChargedBytesNeverFall) {
    Qwen4BudgetSentry sentry(UINT64_MAX, 100, std::nullopt);
    EXPECT_EQ(sentry.sample(700, 0), 700u);
    EXPECT_EQ(sentry.sample(200, 0), 700u);
    EXPECT_EQ(sentry.sample(50, 0), 700u);
    EXPECT_EQ(sentry.sampleCount(), 3u);
    EXPECT_EQ(sentry.absoluteBytes(), 700u);
}

TEST(Qwen4BudgetSentryTest, TheWorstOvershootKeepsTheLargestExcess) {
    Qwen4BudgetSentry sentry(10, 0, std::nullopt);
    sentry.sample(30, 0);
    sentry.sample(15, 0);
    EXPECT_EQ(sentry.worstOvershootBytes(), 20u);
}

TEST(Qwen4BudgetSentryTest, TheBaselineIsTakenFromTheProcessWhenNoneIsGiven) {
    Qwen4BudgetSentry sentry(1, 0);
    // The process's footprint is readable on Linux; the baseline is its peak so far.
    ASSERT_TRUE(sentry.lifetimeBaseline().has_value());
    EXPECT_GT(*sentry.lifetimeBaseline(), 0u);
}

// A child opens a turn's sentry with the peak meter and a budget 32 MiB above what it holds, then
// touches and frees 64 MiB between two samples, as a pass's transient would: the samples miss it,
// the kernel's mark does not, and the next sample charges the process's whole peak past the budget.
TEST(Qwen4BudgetSentryTest, AnAllocationFreedBetweenTwoSamplesIsChargedThroughTheKernelMark) {
    constexpr std::uint64_t mib = 1 << 20;
    constexpr std::uint64_t room = 32 * mib;
    constexpr std::uint64_t planted = 64 * mib;
    const IsolatedOutcome outcome = runIsolatedCase(
        [] {
            auto peak = std::make_shared<RunPeakMeter>();
            if (!peak->measured()) return std::string("skip");
            const auto entry = ProcessFootprint::current();
            const auto resident = RunPeakMeter::floorNow();
            if (!entry || !resident || !resident->residentBytes) return std::string("no footprint");
            const std::uint64_t budget = *resident->residentBytes + room;
            Qwen4BudgetSentry sentry(budget, entry->footprintBytes, peak);
            const auto sampleNow = [&sentry] {
                const auto now = ProcessFootprint::current();
                return now ? sentry.sample(now->footprintBytes, now->peakFootprintBytes) : 0;
            };
            if (sampleNow() > budget) return std::string("over budget before the allocation");
            void* block = ::mmap(nullptr, planted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block == MAP_FAILED) return std::string("mmap failed");
            std::memset(block, 0x5a, planted);
            ::munmap(block, planted);
            const std::uint64_t charged = sampleNow();
            // The kernel folds per-thread resident counters in batches, so a reading may trail a little.
            if (charged + 2 * mib < *resident->residentBytes + planted) return "charged " + std::to_string(charged);
            if (sentry.worstOvershootBytes() == 0) return std::string("no overshoot");
            return std::string("ok");
        },
        1ull << 30, std::chrono::seconds(60));
    if (outcome.text == "skip") GTEST_SKIP() << "the kernel refused to reset the mark";
    ASSERT_TRUE(outcome.finished && !outcome.crashed) << outcome.text;
    EXPECT_EQ(outcome.text, "ok");
}

}  // namespace
}  // namespace corvane
