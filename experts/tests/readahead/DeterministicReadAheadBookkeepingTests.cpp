/*
 * Drives the bookkeeping that reads the next layer ahead while the current one is in use, over
 * fake layers whose tensor values are known. A decode step fetches a layer, schedules the next,
 * takes tensors and releases; the fetch outcome tells whether the layer was staged, missed,
 * skipped, pinned or read serially. Tests compare these outcomes and the byte metrics for full
 * passes, tight budgets, pinned layers, read failures and unused tensors. A seeded random test
 * then mixes the calls in arbitrary order and requires the byte account to balance after each
 * step.
 */
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "experts/readahead/DeterministicReadAheadBookkeeping.hpp"
#include "experts/tests/readahead/FakeDeterministicLayers.hpp"
#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {
namespace {

using testing::fakeLayerBytes;
using testing::FakeLayers;
using testing::FakeLayerSource;
using testing::fakeTensorName;
using testing::fakeTensorNames;
using testing::fakeTensorValue;
using testing::ReadScript;
using Outcome = DeterministicReadAheadOutcome;

// Enough for one resident and one staged fake layer.
constexpr std::uint64_t pairBudget = 2 * fakeLayerBytes;

// Owns everything a run needs and wires it together. Without pinned layers, pins stays empty and
// the bookkeeping gets a null pointer, which is how the cases with no pinned tier run.
struct DecodeRun {
    explicit DecodeRun(std::int64_t layers, DeterministicReadAheadConfiguration configuration,
                       std::set<std::int64_t> pinned = {}, ReadScript script = {})
        : files(layers, std::move(script)), source(files) {
        if (!pinned.empty()) pins.emplace(std::move(pinned), 0);
        bookkeeping.emplace(configuration, source, pins ? &*pins : nullptr);
    }

    // One decode pass: every layer fetched, the next one scheduled, every tensor taken, released.
    std::vector<Outcome> pass() {
        std::vector<Outcome> outcomes;
        for (std::int64_t layer = 0; layer < source.layerCount(); ++layer) {
            outcomes.push_back(bookkeeping->fetchLayer(layer));
            // Scheduled while the current layer is still resident, so both layers occupy memory
            // together. That is why the budget has to cover a pair. On the last layer this
            // schedules layer 0 of the next pass.
            bookkeeping->scheduleNext(layer);
            for (const auto& name : fakeTensorNames(layer)) {
                tensor::array taken = bookkeeping->takeTensor(layer, name);
                // Checked whatever the outcome was, so a staged, pinned or serially read tensor
                // must carry the same value.
                EXPECT_EQ(taken.data<float>()[7], fakeTensorValue(name));
            }
            bookkeeping->releaseLayer();
        }
        return outcomes;
    }

    // Declaration order matters: source is built from files, and bookkeeping from source and pins.
    // Destruction runs in reverse, so bookkeeping goes before the objects it was given.
    FakeLayers files;
    FakeLayerSource source;
    std::optional<PinnedLayerCache> pins;
    std::optional<DeterministicReadAheadBookkeeping> bookkeeping;
};

// Depth 1, no reserve. Leaving the argument out gives the pair budget, while passing std::nullopt
// means that no budget is declared at all.
DeterministicReadAheadConfiguration staging(std::optional<std::uint64_t> budget = pairBudget) { return {1, budget, 0}; }

TEST(DeterministicReadAheadBookkeeping, EveryPairFittingStagesEveryLayerButTheFirstOfTheRun) {
    constexpr std::int64_t passes = 3;
    constexpr std::int64_t layers = 5;
    DecodeRun run(layers, staging());
    for (int p = 0; p < passes; ++p) {
        // The last layer of a pass stages layer 0 of the next one.
        const Outcome first = p == 0 ? Outcome::missed : Outcome::staged;
        EXPECT_EQ(run.pass(),
                  (std::vector<Outcome>{first, Outcome::staged, Outcome::staged, Outcome::staged, Outcome::staged}));
    }
    // The last pass has scheduled a layer 0 that no one will fetch. Staging is stopped before the
    // metrics are read so that this read is settled and its bytes are off the pipeline.
    run.bookkeeping->stopStaging();
    const DeterministicReadAheadMetrics m = run.bookkeeping->metrics();
    EXPECT_EQ(m.missedLayerCount, 1);
    // 3 * 5 = 15 fetches, less the very first, gives 14 staged layers.
    EXPECT_EQ(m.stagedLayerCount, passes * layers - 1);
    // The layer 0 staged after the last pass is dropped unused when staging stops.
    EXPECT_EQ(m.materialisedStagedBytes, (passes * layers - 1) * fakeLayerBytes);
    EXPECT_EQ(m.outstandingStagedBytes, 0U);
    EXPECT_EQ(m.unusedStagedTensorCount, 0);
    // One layer, not two: a new staging does not overlap an earlier one that is still waiting.
    EXPECT_EQ(m.peakStagedBytes, fakeLayerBytes);
    EXPECT_TRUE(m.isAccountingBalanced());
    EXPECT_EQ(m.waitSecondsByLayer.size(), static_cast<std::size_t>(layers));
    // Two tensors of layer 0, each read serially when taken.
    EXPECT_EQ(run.source.serialReads, 2);  // the first layer of the run
    // Once per pass, from its last layer, including the final one whose staging goes unused.
    EXPECT_EQ(run.source.nextPassStagings, passes);
    EXPECT_EQ(run.files.pipeline()->counters().heldBytes, 0);
}

// One pass over three layers under a given configuration, with what it should report. The
// configuration's braces hold the depth, the budget and the reserve, in that order.
struct OutcomeCase {
    std::string name;
    DeterministicReadAheadConfiguration configuration;
    std::set<std::int64_t> pinned;
    std::set<std::int64_t> unopenable;
    std::vector<Outcome> outcomes;  // one pass over three layers
    std::int64_t skipped;           // the last layer's pair with the next pass's layer 0 among them
    std::int64_t pinnedSkipped;
    std::uint64_t staged;
};

std::ostream& operator<<(std::ostream& out, const OutcomeCase& c) { return out << c.name; }

class BookkeepingOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(BookkeepingOutcomes, NameWhereEachLayerCameFrom) {
    const OutcomeCase& c = GetParam();
    DecodeRun run(3, c.configuration, c.pinned);
    // Must be set before the pass, as the source is asked about a layer when its staging is
    // scheduled.
    run.source.unstageable = c.unopenable;
    EXPECT_EQ(run.pass(), c.outcomes);
    const DeterministicReadAheadMetrics m = run.bookkeeping->metrics();
    EXPECT_EQ(m.skippedLayerCount, c.skipped);
    EXPECT_EQ(m.pinnedSkippedLayerCount, c.pinnedSkipped);
    // The layer 0 staged at the end of the pass is not in this figure yet: with every pair
    // fitting, three stagings are scheduled but only layers 1 and 2 count, giving two layers'
    // bytes.
    EXPECT_EQ(m.stagedBytes, c.staged);
    EXPECT_EQ(m.depth, c.configuration.depth);
    EXPECT_TRUE(m.isAccountingBalanced());
}

// A pass has three pairs, 0-1, 1-2 and 2-0, so a budget that fits none reports 3 skips but just
// two skipped outcomes; layer 0 is missed because nothing was scheduled before it. A reserve of 1
// byte has the same effect as a budget 1 byte short. Depth 0 schedules nothing, so its skip counts
// stay 0 even with a pinned layer. A pinned or unstageable layer 1 does not keep layer 2 from
// being staged.
INSTANTIATE_TEST_SUITE_P(Cases, BookkeepingOutcomes,
                         ::testing::Values(OutcomeCase{"SerialWithoutAStager",
                                                       {0, pairBudget, 0},
                                                       {},
                                                       {},
                                                       {Outcome::serial, Outcome::serial, Outcome::serial},
                                                       0,
                                                       0,
                                                       0},
                                           OutcomeCase{"PinnedWithoutAStager",
                                                       {0, std::nullopt, 0},
                                                       {1},
                                                       {},
                                                       {Outcome::serial, Outcome::pinned, Outcome::serial},
                                                       0,
                                                       0,
                                                       0},
                                           OutcomeCase{"RequiredBytesEqualToTheBudgetFit",
                                                       staging(pairBudget),
                                                       {},
                                                       {},
                                                       {Outcome::missed, Outcome::staged, Outcome::staged},
                                                       0,
                                                       0,
                                                       2 * fakeLayerBytes},
                                           OutcomeCase{"OneByteShortSkipsEveryPair",
                                                       staging(pairBudget - 1),
                                                       {},
                                                       {},
                                                       {Outcome::missed, Outcome::skipped, Outcome::skipped},
                                                       3,
                                                       0,
                                                       0},
                                           OutcomeCase{"UndeclaredBudgetSkipsEveryPair",
                                                       staging(std::nullopt),
                                                       {},
                                                       {},
                                                       {Outcome::missed, Outcome::skipped, Outcome::skipped},
                                                       3,
                                                       0,
                                                       0},
                                           OutcomeCase{"ReserveCountsAgainstTheBudget",
                                                       {1, pairBudget, 1},
                                                       {},
                                                       {},
                                                       {Outcome::missed, Outcome::skipped, Outcome::skipped},
                                                       3,
                                                       0,
                                                       0},
                                           OutcomeCase{"PinnedLayersAreNeverStaged",
                                                       staging(),
                                                       {1},
                                                       {},
                                                       {Outcome::missed, Outcome::pinned, Outcome::staged},
                                                       0,
                                                       1,
                                                       fakeLayerBytes},
                                           OutcomeCase{"ALayerThatCannotBeStagedIsSkipped",
                                                       staging(),
                                                       {},
                                                       {1},
                                                       {Outcome::missed, Outcome::skipped, Outcome::staged},
                                                       1,
                                                       0,
                                                       fakeLayerBytes}),
                         [](const auto& info) { return info.param.name; });

TEST(DeterministicReadAheadBookkeeping, ReleasedTensorsAreUnusedAndDiscarded) {
    DecodeRun run(2, staging());
    run.bookkeeping->fetchLayer(0);
    run.bookkeeping->scheduleNext(0);
    // Layer 0 is released with nothing taken. It was read directly rather than staged, so it adds
    // nothing to the unused count checked below.
    run.bookkeeping->releaseLayer();
    ASSERT_EQ(run.bookkeeping->fetchLayer(1), Outcome::staged);
    DeterministicReadAheadMetrics held = run.bookkeeping->metrics();
    // Between fetch and release the staged bytes are outstanding, neither used nor discarded, and
    // the account must balance in this state too.
    EXPECT_EQ(held.outstandingStagedBytes, fakeLayerBytes);
    EXPECT_TRUE(held.isAccountingBalanced());

    run.bookkeeping->releaseLayer();
    const DeterministicReadAheadMetrics m = run.bookkeeping->metrics();
    // Both tensors of layer 1 were staged and neither was taken. Release moves the whole layer
    // from outstanding to discarded, so utilisation is 0.
    EXPECT_EQ(m.unusedStagedTensorCount, 2);
    EXPECT_EQ(m.outstandingStagedBytes, 0U);
    EXPECT_EQ(m.discardedStagedBytes, fakeLayerBytes);
    EXPECT_EQ(m.stagedByteUtilisation(), 0.0);
    EXPECT_TRUE(m.isAccountingBalanced());
}

TEST(DeterministicReadAheadBookkeeping, ATensorTheStagedCopyLacksIsAMissReadSerially) {
    DecodeRun run(2, staging());
    run.bookkeeping->fetchLayer(0);
    run.bookkeeping->scheduleNext(0);
    ASSERT_EQ(run.bookkeeping->fetchLayer(1), Outcome::staged);
    const std::int64_t before = run.source.serialReads;
    // The name is not among those staged for layer 1. The layer's outcome stays staged, and this
    // one tensor costs a single serial read and one missed tensor.
    tensor::array extra = run.bookkeeping->takeTensor(1, "L1.extra");
    EXPECT_EQ(extra.data<float>()[0], fakeTensorValue("L1.extra"));
    EXPECT_EQ(run.source.serialReads, before + 1);
    EXPECT_EQ(run.bookkeeping->metrics().missedTensorCount, 1);
}

TEST(DeterministicReadAheadBookkeeping, AStagingFailureEndsTheFetchOfThatLayerOnce) {
    // Layer 0 is read first; the staged read of layer 1 fails.
    ReadScript script;
    // Reads are counted from 0. The one tensor taken from layer 0 below is read 0, so the staged
    // read of layer 1 is number 1 and gets the EIO.
    script.failures = {{1, EIO}};
    DecodeRun run(3, staging(), {}, script);
    run.bookkeeping->fetchLayer(0);
    (void)run.bookkeeping->takeTensor(0, fakeTensorName(0, "a"));
    run.bookkeeping->scheduleNext(0);
    // The failure happens in the background and surfaces here, at the fetch of the layer it
    // belongs to, not when the staging is scheduled.
    EXPECT_THROW(run.bookkeeping->fetchLayer(1), ReadPipelineError);
    // Throwing uses up the failed staging, so a retry falls back to a direct read instead of
    // throwing again, and errorCount stays at 1.
    EXPECT_EQ(run.bookkeeping->fetchLayer(1), Outcome::missed);
    const DeterministicReadAheadMetrics m = run.bookkeeping->metrics();
    EXPECT_EQ(m.errorCount, 1);
    ASSERT_TRUE(m.firstError.has_value());
    // The system's message text for EIO must survive into the recorded error.
    EXPECT_NE(m.firstError->find("Input/output error"), std::string::npos) << *m.firstError;
    // A staging that failed brought in no bytes, so there is nothing to discard.
    EXPECT_EQ(m.discardedStagedBytes, 0U);
    EXPECT_TRUE(m.isAccountingBalanced());
}

// With two layers the valid indices are 0 and 1; one past the end and a negative index are both
// refused.
TEST(DeterministicReadAheadBookkeeping, ALayerOutsideTheArtifactIsRefused) {
    DecodeRun run(2, staging());
    EXPECT_THROW(run.bookkeeping->fetchLayer(2), TinyK3Error);
    EXPECT_THROW(run.bookkeeping->fetchLayer(-1), TinyK3Error);
}

// Seeded random interleavings of fetch, schedule, take, release and stop: whatever the order, the
// account balances after every step.
class BookkeepingBalance : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BookkeepingBalance, HoldsUnderRandomInterleavings) {
    // Values are drawn with % rather than a standard distribution: mt19937's sequence is fixed by
    // the C++ standard, a distribution's is not. A seed therefore gives the same steps with every
    // standard library, though thread timing can still differ.
    std::mt19937 random(GetParam());
    constexpr std::int64_t layers = 4;
    // Reads late by a random part of a millisecond.
    ReadScript script;
    script.window = 1;
    script.lateBy = std::chrono::milliseconds(1);
    // Delays about a third of the first 400 reads, so a fetch, release or stop can meet a staging
    // that is still under way as well as one that has finished.
    for (std::uint64_t read = 0; read < 400; ++read) {
        if (random() % 3 == 0) script.late.insert(read);
    }
    DecodeRun run(layers, staging(), {}, script);
    std::int64_t layer = 0;
    bool stopped = false;
    for (int step = 0; step < 400; ++step) {
        // Out of ten draws, two fetch, two schedule, three take, one releases and advances, one
        // jumps and one may stop. Nothing enforces the usual order, so tensors are also taken from
        // layers that were not fetched, and layers are fetched without releasing the previous one.
        switch (random() % 10) {
            case 0:
            case 1:
                // The script contains no read failures, so an exception here is itself a test
                // failure. It is recorded and the run goes on.
                try {
                    run.bookkeeping->fetchLayer(layer);
                } catch (const std::runtime_error&) {
                    ADD_FAILURE() << "no staging fails here";
                }
                break;
            case 2:
            case 3:
                run.bookkeeping->scheduleNext(layer);
                break;
            case 4:
            case 5:
            case 6:
                (void)run.bookkeeping->takeTensor(layer, fakeTensorName(layer, random() % 2 == 0 ? "a" : "b"));
                break;
            case 7:
                run.bookkeeping->releaseLayer();
                layer = (layer + 1) % layers;
                break;
            // Jumps without releasing, so the next call may name a layer other than the one held
            // or staged.
            case 8:
                layer = static_cast<std::int64_t>(random() % layers);
                break;
            default:
                // Reached with odds of 1 in 80 per step, about five times in 400, so most runs
                // stop staging somewhere along the way. It happens once; the remaining steps then
                // exercise the bookkeeping with staging off.
                if (random() % 8 == 0 && !stopped) {
                    run.bookkeeping->stopStaging();
                    stopped = true;
                }
                break;
        }
        // Checked after each step with a fatal assertion, so the message names the first step that
        // broke the account and not a later consequence.
        const DeterministicReadAheadMetrics m = run.bookkeeping->metrics();
        ASSERT_TRUE(m.isAccountingBalanced())
            << "step " << step << ": staged " << m.stagedBytes << ", materialised " << m.materialisedStagedBytes
            << ", discarded " << m.discardedStagedBytes << ", outstanding " << m.outstandingStagedBytes;
    }
    // Settles whatever the random steps left behind: the held layer first, then any staging under
    // way. staging may already be stopped by now, so stopStaging has to tolerate a second call.
    // Afterwards no bytes may remain outstanding or held by the pipeline.
    run.bookkeeping->releaseLayer();
    run.bookkeeping->stopStaging();
    const DeterministicReadAheadMetrics m = run.bookkeeping->metrics();
    EXPECT_EQ(m.outstandingStagedBytes, 0U);
    EXPECT_TRUE(m.isAccountingBalanced());
    EXPECT_EQ(run.files.pipeline()->counters().heldBytes, 0);
}

// Each seed is a separate test named after it, such as seed17, so a failing sequence can be run
// again on its own.
INSTANTIATE_TEST_SUITE_P(Seeds, BookkeepingBalance, ::testing::Values(1U, 2U, 3U, 17U, 99U, 2024U, 31337U, 65521U),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace corvane
