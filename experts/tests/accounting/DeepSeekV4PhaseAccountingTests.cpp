/*
 * Checks the accounting that gathers time and event counts per phase while a model pass runs.
 * Recorders add to brackets, each a nanosecond sum with a count, and metrics() turns them into a
 * snapshot in seconds together with the evaluation census. Two snapshots subtracted give the cost
 * of the work between them. Sums and counts saturate and set sticky flags, which the snapshot
 * carries on. Recording may come from several threads while another takes snapshots.
 */
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {
namespace {

using Phase = DeepSeekV4PhaseAccounting::Phase;
using Bracket = DeepSeekV4PhaseAccounting::Bracket;

constexpr std::uint64_t maxNanoseconds = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t maxCount = std::numeric_limits<std::int64_t>::max();

// The census is off unless asked for, so most tests see metrics without one.
std::shared_ptr<DeepSeekV4PhaseAccounting> accounting(bool census = false) {
    return std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(census));
}

TEST(PhaseBracket, NanosecondsSaturateAndStayButEventsCount) {
    Bracket bracket;
    // One step from overflow: the next nanosecond cannot be added, so the value stays and the flag
    // is set, while the event is still counted.
    bracket.nanoseconds.value = maxNanoseconds;
    EXPECT_EQ(bracket.add(1), 1U);
    EXPECT_EQ(bracket.nanoseconds.value, maxNanoseconds);
    EXPECT_TRUE(bracket.nanoseconds.didOverflow);
    EXPECT_EQ(bracket.count, 1);
    // Lowering the value by hand makes the freeze visible. At the maximum, a further add would
    // look the same whether it was skipped or saturated again; here it must give 5 and not 12.
    bracket.nanoseconds.value = 5;  // a later add leaves a saturated value alone
    bracket.add(7);
    EXPECT_EQ(bracket.nanoseconds.value, 5U);
    EXPECT_EQ(bracket.count, 2);
}

TEST(PhaseBracket, CountSaturatesWithAStickyFlag) {
    Bracket bracket;
    // Time and count saturate independently: the event no longer fits, yet its 3 nanoseconds are
    // still added.
    bracket.count = maxCount;
    bracket.add(3);
    EXPECT_EQ(bracket.count, maxCount);
    EXPECT_TRUE(bracket.countOverflowed);
    EXPECT_EQ(bracket.nanoseconds.value, 3U);
    // An add of nothing overflows nothing, so this shows that the flag is kept and not worked out
    // anew on each call.
    bracket.add(0, 0);
    EXPECT_TRUE(bracket.countOverflowed);
}

TEST(PhaseAccounting, FreshMetricsAreZeroWithCensusOnlyWhenEnabled) {
    const auto off = accounting(false)->metrics();
    // Equality with default metrics also means that no census is present, which differs from one
    // full of zeros.
    EXPECT_EQ(off, DeepSeekV4PhaseMetrics());
    const auto on = accounting(true)->metrics();
    ASSERT_TRUE(on.evalCensus);
    EXPECT_EQ(on.evalCensus->counts.size(), 15U);
    EXPECT_EQ(on.evalCensus->total(), 0);
    // Recording never supplies the length of the pass; the caller adds it later through
    // withPassSeconds.
    EXPECT_FALSE(on.passSeconds);
}

TEST(PhaseAccounting, FromEnvironmentReadsTheCensusSwitch) {
    EXPECT_TRUE(
        DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "yes"}})->evalCensus()->isEnabled());
    EXPECT_FALSE(DeepSeekV4PhaseAccounting::fromEnvironment({})->evalCensus()->isEnabled());
}

TEST(PhaseAccounting, RecordersFeedTheirFields) {
    const auto a = accounting(true);
    // Build and shutdown share one lifecycle time, 2.0 + 0.5 = 2.5 seconds, but only the build
    // counts as an event, so a backend that is built and shut down counts once.
    a->add(Phase::expertBackendBuild, 2'000'000'000);
    a->add(Phase::expertBackendShutdown, 500'000'000);
    // The argument is the number of tile collisions in this one routed set: the set count rises by
    // 1 and the collision count by 3.
    a->recordRoutedSet(3);
    // One call covers 8 pages, and the page count rises by 8, not by 1.
    a->recordEngramPageRead(1'000, 8);
    // The flag marks a fresh allocation, so two calls give two allocations of which one is fresh.
    // In recordOperandBuild the flag marks an adopted operand in the same way.
    a->recordStackAllocation(10, true);
    a->recordStackAllocation(10, false);
    a->recordOperandBuild(10, true);
    a->recordPinnedServed();
    a->recordTileDigestSkippedUnderAuthority();
    a->recordPackedFinitenessMemoHit();
    a->recordExpertPhase(4'000);
    a->recordIOWait(1'000);
    a->recordGatherCompute(2'000);
    // Takes no site: it is counted as a blocking evaluation at expertGather.
    a->recordGatherEvaluation();
    a->didExpandScales(250'000'000);
    a->recordAsyncEvaluation(DeepSeekV4EvalSite::layerBoundary);
    const auto m = a->metrics();
    EXPECT_DOUBLE_EQ(m.expertBackendLifecycleSeconds, 2.5);
    EXPECT_EQ(m.expertBackendLifecycleCount, 1);
    EXPECT_EQ(m.expertRoutedSetCount, 1);
    EXPECT_EQ(m.expertTileCollisionCount, 3);
    EXPECT_EQ(m.engramPageReadCount, 8);
    EXPECT_EQ(m.expertStackAllocationCount, 2);
    EXPECT_EQ(m.expertStackFreshAllocationCount, 1);
    EXPECT_EQ(m.expertOperandBuildCount, 1);
    EXPECT_EQ(m.expertOperandAdoptedCount, 1);
    EXPECT_EQ(m.pinnedServedCount, 1);
    EXPECT_EQ(m.tileDigestSkippedUnderAuthorityCount, 1);
    EXPECT_EQ(m.packedFinitenessMemoHitCount, 1);
    EXPECT_EQ(m.expertGatherCallCount, 1);
    EXPECT_EQ(m.expertAcquireCount, 1);
    EXPECT_DOUBLE_EQ(m.expertGatherComputeSeconds, 2e-6);
    EXPECT_EQ(m.scaleExpansionCount, 1);
    EXPECT_DOUBLE_EQ(m.scaleExpansionSeconds, 0.25);
    EXPECT_EQ(m.evalCensus->blockingCount(DeepSeekV4EvalSite::expertGather), 1);
    EXPECT_EQ(m.evalCensus->asyncCount(DeepSeekV4EvalSite::layerBoundary), 1);
    EXPECT_FALSE(m.timingAccountingOverflowed);
    EXPECT_FALSE(m.eventAccountingOverflowed);
}

TEST(PhaseAccounting, OverflowFlagsReachTheSnapshot) {
    const auto a = accounting();
    // The first add fills the bracket exactly without overflow, and the second pushes it over.
    // Time and event flags are separate, so the event flag must still be false.
    a->add(Phase::reclaim, maxNanoseconds);
    a->add(Phase::reclaim, 1);
    EXPECT_TRUE(a->metrics().timingAccountingOverflowed);
    EXPECT_FALSE(a->metrics().eventAccountingOverflowed);
    a->recordRoutedSet(maxCount);
    a->recordRoutedSet(1);
    const auto m = a->metrics();
    EXPECT_TRUE(m.eventAccountingOverflowed);
    // The collisions would exceed the limit by one and are held at the maximum.
    EXPECT_EQ(m.expertTileCollisionCount, maxCount);
    // Nothing fell compared with the empty metrics, so the refusal comes from the overflow flags
    // alone.
    EXPECT_FALSE(m.subtracting(DeepSeekV4PhaseMetrics()));
}

TEST(PhaseAccounting, ExpertSubphaseNanosecondsSaturate) {
    const auto a = accounting();
    // Neither bracket overflows by itself. Their sum would pass the limit by 5, so it is the
    // addition across phases that must saturate instead of wrapping to a small number.
    a->add(Phase::expertIOWait, maxNanoseconds - 5);
    a->add(Phase::expertGatherCompute, 10);
    a->add(Phase::expertRoute, 1'000);  // not a sub-phase of this sum
    EXPECT_EQ(a->expertSubphaseNanoseconds(), maxNanoseconds);
    const auto b = accounting();
    b->add(Phase::expertPrefetch, 3);
    b->recordStackAllocation(4, false);
    b->recordOperandBuild(5, false);
    // Prefetch, stack allocation and operand build give 3 + 4 + 5, whatever the fresh and adopted
    // flags say.
    EXPECT_EQ(b->expertSubphaseNanoseconds(), 12U);
}

// Setup time is the time elapsed since start, less the read and GPU wait time recorded since the
// two baselines, so those phases are not counted twice. The baselines must be taken before the
// work they are to exclude.
TEST(PhaseAccounting, LayerSetupIsNetOfOverlapAndFlooredAtZero) {
    const auto a = accounting();
    const std::uint64_t read = a->layerSetupReadBaseline();
    const std::uint64_t gpu = a->layerSetupGPUBaseline();
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    a->add(Phase::deterministicRead, 1'000'000'000'000);  // far more than the setup's elapsed time
    a->recordLayerArtifactSetup(read, gpu, start);
    auto bracket = a->bracket(Phase::layerArtifactSetup);
    // A thousand seconds of reading against a moment of elapsed time would go negative, and an
    // unsigned subtraction would wrap to a huge value. The result is 0, and the setup still counts
    // as an event.
    EXPECT_EQ(bracket.nanoseconds.value, 0U);
    EXPECT_EQ(bracket.count, 1);

    const std::uint64_t earlier = MonotonicClock::nowNanoseconds() - 5'000'000'000;  // five seconds ago
    a->add(Phase::gpuWait, 1'000'000'000);
    // The read baseline is taken afresh, so the earlier thousand seconds are no longer overlap,
    // while the old GPU baseline makes the one-second wait count. That leaves 5 - 1 = 4 seconds
    // plus the time the test itself takes, for which the upper bound leaves half a second.
    a->recordLayerArtifactSetup(a->layerSetupReadBaseline(), gpu, earlier);
    bracket = a->bracket(Phase::layerArtifactSetup);
    EXPECT_EQ(bracket.count, 2);
    EXPECT_GE(bracket.nanoseconds.value, 4'000'000'000U);
    EXPECT_LT(bracket.nanoseconds.value, 4'500'000'000U);
}

TEST(PhaseAccounting, ConcurrentRecordingGivesExactTotalsAndUntornSnapshots) {
    const auto a = accounting(true);
    constexpr int threads = 8;
    constexpr int rounds = 4'000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const auto m = a->metrics();
            // Each round adds one to both brackets and one census count under separate calls, so a
            // snapshot sees them within one round per thread of each other.
            EXPECT_LE(std::abs(m.gpuWaitCount - m.gpuSubmitCount), threads);
            // Every wait adds exactly 3 nanoseconds, so a snapshot that caught the time without
            // its count, or the reverse, would miss this by at least 3e-9, far beyond the
            // tolerance.
            EXPECT_NEAR(m.gpuWaitSeconds, static_cast<double>(m.gpuWaitCount) * 3e-9, 1e-12);
            // Writers add the wait before the evaluation, so the census can trail the wait count
            // but not lead it. A snapshot that read the census later than the brackets could break
            // this.
            EXPECT_LE(m.evalCensus->blockingCount(DeepSeekV4EvalSite::projection), m.gpuWaitCount);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                a->add(Phase::gpuWait, 3);
                a->recordEvaluation(DeepSeekV4EvalSite::projection);
                a->add(Phase::gpuSubmit, 2);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // Set only after all writers are joined, so the reader keeps taking snapshots throughout their
    // run. The final totals are read once no other thread is left.
    done = true;
    reader.join();
    const auto m = a->metrics();
    EXPECT_EQ(m.gpuWaitCount, threads * rounds);
    EXPECT_EQ(m.gpuSubmitCount, threads * rounds);
    EXPECT_DOUBLE_EQ(m.gpuSubmitSeconds, threads * rounds * 2e-9);
    EXPECT_EQ(m.evalCensus->blockingCount(DeepSeekV4EvalSite::projection), threads * rounds);
}

TEST(PhaseAccounting, PassDifferenceOfTwoSnapshots) {
    const auto a = accounting();
    a->add(Phase::deterministicRead, 1'000'000'000);
    // The second read and the expert phase fall after this snapshot, so the difference holds 0.5
    // and 0.2 seconds and the first full second cancels out.
    const auto boundary = a->metrics();
    a->add(Phase::deterministicRead, 500'000'000);
    a->recordExpertPhase(200'000'000);
    const auto difference = a->metrics().subtracting(boundary);
    ASSERT_TRUE(difference);
    EXPECT_EQ(difference->deterministicReadCount, 1);
    EXPECT_DOUBLE_EQ(difference->deterministicReadSeconds, 0.5);
    // The attributed time of 0.7 seconds fits into a pass of one second.
    EXPECT_TRUE(difference->withPassSeconds(1).isConsistent());
    // In the wrong order the counts fall, which gives no difference instead of negative numbers.
    EXPECT_FALSE(boundary.subtracting(a->metrics()));
}

}  // namespace
}  // namespace corvane
