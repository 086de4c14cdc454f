/*
 * Checks the memory planner by setting its answers against independent reckonings: the pass and
 * context lengths it searches for against linear scans, and its byte terms against sums worked out
 * here from the census, the configuration and the attention geometry. Most tests start from a
 * `Planning` value, whose helpers ask for plans that differ in rung, policy, budget or block.
 * Refusals, their texts, strict JSON and saturation at 64 bits follow. The last two tests load a
 * container per model variant and compare what a model really holds with what the plan prices.
 */
#include <gtest/gtest.h>

#include "qwen4/containers/Qwen4ReadArena.hpp"

#include <limits>
#include <set>

#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "qwen4/operators/Qwen4SparseAttentionGeometry.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"

namespace corvane {
namespace {

using namespace qwen4runnertesting;

// The rungs walked by the two scans and by the arena comparison with a model. `mtpDense` is not
// among them; tests that must cover it loop over `allQwen4MemoryRungs` or list their rungs
// themselves.
constexpr Qwen4MemoryRung ladderRungs[] = {Qwen4MemoryRung::floor, Qwen4MemoryRung::layerDense,
                                           Qwen4MemoryRung::layerDenseAndHead, Qwen4MemoryRung::everything};

// One set of planning inputs. The members are plain copies, so a test may alter its own (the
// overflow test rewrites the census) without touching another test's, while the helpers are const
// and leave them as they stand.
struct Planning {
    Qwen4ByteCensus census = plannedCensus();
    Qwen4Config config = plannedConfig();
    Qwen4MemoryPolicy policy = plannedPolicy();

    // Budget 0 asks for the smallest plan and a huge budget for the roomiest. An empty `block`
    // leaves the choice of block to the planner; the scans pass one to hold it fixed.
    Qwen4MemoryPlan plan(Qwen4MemoryRung rung, const Qwen4MemoryPolicy& p, std::uint64_t budget,
                         std::optional<std::int64_t> block = {}) const {
        return Qwen4MemoryPlan::make(rung, census, config, p, budget, std::nullopt, false, block);
    }

    // Whether a pass of n tokens fits at positions p with block b, through the public plan only:
    // a stated pass below the block is taken exactly when its trial plan fits.
    bool passFits(Qwen4MemoryRung rung, std::int64_t p, std::int64_t b, std::int64_t n, std::uint64_t budget) const {
        // The positions are stated so that the planner cannot answer a tight budget by shortening
        // the context: only the pass is on trial.
        Qwen4MemoryPolicy stated = policy.withMaximumPositions(p);
        if (n < b) {
            stated.statedPassTokens = n;
            return plan(rung, stated, budget, b).passLimit == Qwen4PassLimit::stated;
        }
        // With n equal to b nothing is stated, and the `block` limit itself reports that the whole
        // block fitted. For b = 120, n = 119 goes through the branch above and n = 120 comes here.
        return plan(rung, stated, budget, b).passLimit == Qwen4PassLimit::block;
    }

    // Whether context c fits with passes of at most `cap`.
    bool contextFits(Qwen4MemoryRung rung, std::int64_t c, std::int64_t cap, std::uint64_t budget) const {
        // The context is its own block. With a cap of 16, c = 10 tries the whole block of 10 and c
        // = 40 tries a stated pass of 16.
        return passFits(rung, c, c, std::min(c, cap), budget);
    }

    // The least budget for these positions: a budget of 0 fits nothing, so the planner returns its
    // smallest plan, and that plan's requirement is the figure wanted.
    std::uint64_t minimum(Qwen4MemoryRung rung, std::int64_t positions) const {
        return plan(rung, policy.withMaximumPositions(positions), 0).requiredBudgetBytes();
    }
};

// A search by halving is right only if fitting has a single boundary. The scan therefore tries
// each pass length, finds the longest that fits and checks on the way that there is one boundary.
TEST(Qwen4MemoryPlanTests, PassBisectionEqualsALinearScan) {
    const Planning planning;
    const std::int64_t positions = 120;
    // Gathers the distinct answers over 4 rungs and 11 budgets. Without it the comparison could
    // succeed on 44 budgets that all give the same result.
    std::set<std::optional<std::int64_t>> seen;
    for (const Qwen4MemoryRung rung : ladderRungs) {
        const std::uint64_t low = planning.minimum(rung, positions);
        // `~0ull >> 1` is 2^63 - 1, far above what these plans need, so this is the requirement of
        // a plan that no budget holds back.
        const std::uint64_t high =
            planning.plan(rung, planning.policy.withMaximumPositions(positions), ~0ull >> 1).requiredBudgetBytes();
        // Steps from one byte under the minimum to an eighth of the span past the top. With low =
        // 1000 and high = 1800 the budgets are 999, 1000, 1100 and so on to 1800 and 1900.
        for (int k = -1; k <= 9; ++k) {
            const std::uint64_t budget = k < 0 ? low - 1 : low + (high - low) * static_cast<std::uint64_t>(k) / 8;
            std::optional<std::int64_t> expected;
            // The scan starts where the search does. If a pass of 16 does not fit, the expected
            // answer stays empty and no shorter pass is tried; for a context under 16 the start is
            // the context itself.
            const std::int64_t smallest = std::min<std::int64_t>(positions, 16);
            if (planning.passFits(rung, positions, positions, smallest, budget)) {
                bool stillFits = true;
                for (std::int64_t n = smallest; n <= positions; ++n) {
                    const bool fits = planning.passFits(rung, positions, positions, n, budget);
                    // A fit after a miss would mean two boundaries, and then the largest fitting
                    // pass and the one reached by halving could differ for reasons that lie in the
                    // pricing, not in the search.
                    ASSERT_FALSE(fits && !stillFits) << "fitting is not monotone at " << n;
                    if (fits) expected = n;
                    stillFits = fits;
                }
            }
            seen.insert(expected);
            Qwen4MemoryPolicy policy = planning.policy.withMaximumPositions(positions);
            // No block is handed over here, unlike in `passFits`, so the planner's own choice of
            // block is under test together with its search.
            const Qwen4MemoryPlan plan = Qwen4MemoryPlan::make(rung, planning.census, planning.config, policy, budget);
            // A plan in which nothing fits still carries a pass length, so its limit has to be
            // looked at first; otherwise that length would be taken for a search result.
            const std::optional<std::int64_t> searched =
                plan.passLimit == Qwen4PassLimit::nothingFits ? std::nullopt : std::optional(plan.passTokens);
            EXPECT_EQ(searched, expected) << rawValue(rung) << " at budget " << budget;
        }
    }
    // Nothing, the whole block and passes in between.
    EXPECT_GE(seen.size(), 5u);
}

// The same comparison for the context length, with passes capped at 16 on both sides: in
// `contextFits` and in the last argument of `largestFittingPositions`. The two caps must stay
// equal or the answers part.
TEST(Qwen4MemoryPlanTests, ContextBisectionEqualsALinearScan) {
    const Planning planning;
    std::set<std::optional<std::int64_t>> seen;
    for (const Qwen4MemoryRung rung : ladderRungs) {
        // The span runs from the need of a single position to that of the longest context the
        // configuration allows, so the budgets in between should end at different lengths.
        const std::uint64_t low = planning.minimum(rung, 1);
        const std::uint64_t high = planning.minimum(rung, planning.config.maximumPositionCount);
        for (int k = -1; k <= 9; ++k) {
            const std::uint64_t budget = k < 0 ? low - 1 : low + (high - low) * static_cast<std::uint64_t>(k) / 8;
            std::optional<std::int64_t> expected;
            for (std::int64_t c = 1; c <= planning.config.maximumPositionCount; ++c) {
                // Stops at the first context that does not fit. Unlike the pass scan it looks no
                // further, so it takes a single boundary for granted.
                if (!planning.contextFits(rung, c, 16, budget)) break;
                expected = c;
            }
            seen.insert(expected);
            EXPECT_EQ(Qwen4MemoryPlan::largestFittingPositions(rung, planning.census, planning.config, planning.policy,
                                                               budget, 16),
                      expected)
                << rawValue(rung) << " at budget " << budget;
        }
    }
    // As in the pass test, several different answers must turn up, or agreement would show little
    // about the search.
    EXPECT_GE(seen.size(), 5u);
}

// A trial decides what fits, and the finished plan may then hold a larger head window and read
// ahead. This sweep, 49 budgets for each rung and context, checks that those extras never push the
// requirement past the budget.
TEST(Qwen4MemoryPlanTests, FinishedPlanStaysWithinTheBudgetItsTrialFits) {
    const Planning planning;
    bool grewWindow = false;
    bool readsAhead = false;
    for (const Qwen4MemoryRung rung : allQwen4MemoryRungs) {
        // The empty value lets the planner search for the context, while 64 states it, so both
        // ways of settling the length are swept.
        for (const std::optional<std::int64_t> positions :
             {std::optional<std::int64_t>{}, std::optional<std::int64_t>{64}}) {
            Qwen4MemoryPolicy policy = planning.policy;
            policy.maximumPositions = positions;
            // With no stated context the sweep starts from the need of one position, the length a
            // plan falls back to when nothing fits.
            const std::uint64_t low = planning.minimum(rung, positions.value_or(1));
            for (std::uint64_t extra = 0; extra <= 12'000'000; extra += 250'000) {
                const std::uint64_t budget = low + extra;
                const Qwen4MemoryPlan plan = planning.plan(rung, policy, budget);
                // Such a plan is the rung's minimum and may ask for more than the budget, so the
                // bound below does not apply to it.
                if (plan.passLimit == Qwen4PassLimit::nothingFits) continue;
                EXPECT_LE(plan.requiredBudgetBytes(), budget) << rawValue(rung) << " at " << budget;
                // Records that the sweep met plans with a grown window and with read-ahead. If
                // neither occurred, the bound above would say nothing about the extras.
                grewWindow = grewWindow || plan.headWindowTiles > 1;
                readsAhead = readsAhead || plan.readAheadDepth > 0;
            }
        }
    }
    EXPECT_TRUE(grewWindow);
    EXPECT_TRUE(readsAhead);
}

// Pins the fallback that `Planning::minimum` relies on: no pass fits, nothing is read ahead, yet
// the plan still has a requirement above zero that can be quoted as the least budget.
TEST(Qwen4MemoryPlanTests, BudgetZeroGivesEachRungsMinimumPlan) {
    const Planning planning;
    struct Case {
        Qwen4MemoryRung rung;
        // One tile on the two lowest rungs, where the window cannot shrink to nothing, and 0 from
        // `layerDenseAndHead` upwards, where the plan has no head window at all.
        std::int64_t headWindowTiles;
    };
    const Case cases[] = {{Qwen4MemoryRung::floor, 1},
                          {Qwen4MemoryRung::layerDense, 1},
                          {Qwen4MemoryRung::layerDenseAndHead, 0},
                          {Qwen4MemoryRung::mtpDense, 0},
                          {Qwen4MemoryRung::everything, 0}};
    for (const Case& c : cases) {
        const Qwen4MemoryPlan plan = planning.plan(c.rung, planning.policy, 0);
        EXPECT_EQ(plan.passLimit, Qwen4PassLimit::nothingFits) << rawValue(c.rung);
        EXPECT_EQ(plan.headWindowTiles, c.headWindowTiles) << rawValue(c.rung);
        EXPECT_EQ(plan.readAheadDepth, 0) << rawValue(c.rung);
        EXPECT_EQ(plan.readAheadBytes, 0u) << rawValue(c.rung);
        // No context fits, so the plan holds one position in a pass of one token.
        EXPECT_EQ(plan.contextPositions(), 1) << rawValue(c.rung);
        EXPECT_EQ(plan.passTokens, 1) << rawValue(c.rung);
        EXPECT_GT(plan.requiredBudgetBytes(), 0u);
    }
}

// Compares the two ends of the ladder term by term: `floor`, which pins nothing and streams, and
// `everything`, which pins the model's parts and streams nothing. It then checks how an open
// context and a stated pass are settled.
TEST(Qwen4MemoryPlanTests, RungTermsAndReads) {
    const Planning planning;
    const Qwen4ByteCensus& census = planning.census;
    const Qwen4MemoryPolicy policy = planning.policy.withMaximumPositions(100);
    // A thousand million bytes is enough for the floor plan to reach its caps, which is why the
    // head window can be compared with the census's cap further down.
    const Qwen4MemoryPlan floor = planning.plan(Qwen4MemoryRung::floor, policy, 1'000'000'000);
    EXPECT_EQ(floor.pinnedBytes(), 0u);
    EXPECT_EQ(floor.streamedLayerDenseBytes, census.largestLayerDenseBytes);
    EXPECT_EQ(floor.expertPoolSlots, 6);
    // Each slot is priced at the largest expert tile, whatever the sizes of the tiles that will
    // land in it.
    EXPECT_EQ(floor.expertPoolBytes, 6 * census.largestExpertTileBytes);
    // Experts are used where they land: nothing is gathered into a copy.
    EXPECT_EQ(floor.liveGatherOperandBytes, 0u);
    // The read arena holds the layer's item, a head window and three tiles of each chosen expert,
    // each read in whole granules, beside the read-ahead term, in whole mapped pages.
    const std::uint64_t floorHeld = Qwen4ReadArena::heldBytes(
        {std::max(census.largestLayerDenseBytes, census.finalMixerBytes), floor.headTileBufferBytes,
         census.largestExpertTileBytes, 3 * static_cast<std::uint64_t>(planning.config.expertsPerToken), 0,
         std::max(Qwen4ReadArena::ngramPageBytes, census.embeddingRowBytes)});
    // The two sums are added first and rounded up to mapped pages once. The bound shows that
    // rounding never takes bytes away; the equality after it fixes the exact figure.
    EXPECT_GE(floor.readArenaBytes, floorHeld + floor.readArenaReadAheadBytes);
    EXPECT_EQ(floor.readArenaBytes, Qwen4ReadArena::mappedBytes(floorHeld + floor.readArenaReadAheadBytes));
    // A looser check that does not go through the arena's own `heldBytes`: rounding reads up to
    // granules and pages can only add to the plain sum of the parts.
    EXPECT_GE(floor.readArenaBytes,
              census.largestLayerDenseBytes + floor.headTileBufferBytes + floor.expertPoolBytes + floor.readAheadBytes);
    EXPECT_EQ(floor.readBytesPerToken, census.floorReadBytesPerToken());
    EXPECT_EQ(floor.headWindowTiles, static_cast<std::int64_t>(census.headWindowCap()));
    EXPECT_GT(floor.attentionCacheBytes, 0u);
    EXPECT_GT(floor.attentionAppendBytes, 0u);

    // With the experts resident there is no pool to fill and no tile to stream, so the reads left
    // for each token are the embedding's.
    const Qwen4MemoryPlan everything = planning.plan(Qwen4MemoryRung::everything, policy, 1'000'000'000);
    EXPECT_EQ(everything.expertPoolSlots, 0);
    EXPECT_EQ(everything.expertPoolBytes, 0u);
    EXPECT_EQ(everything.liveGatherOperandBytes, 0u);
    EXPECT_EQ(everything.readBytesPerToken, census.embeddingReadBytesPerToken());
    EXPECT_EQ(everything.pinnedBytes(),
              census.layerDenseBytes + census.finalMixerBytes + census.headBytes + census.routedExpertBytes);
    // No streaming cycle also means nothing to read ahead, which the last check on this plan
    // confirms through the arena's read-ahead share.
    EXPECT_EQ(everything.streamCycleBytes, 0u);
    // Resident experts are read a window of tiles at a time, then copied out of the arena.
    EXPECT_GE(everything.readArenaBytes,
              Qwen4ReadArena::residentTilesAtOnce * Qwen4ReadArena::readBytes(census.largestExpertTileBytes));
    EXPECT_EQ(everything.readArenaReadAheadBytes, 0u);

    // On everything the context search uses passes of at most 16, the finished pass the whole block.
    const Qwen4MemoryPlan open = planning.plan(Qwen4MemoryRung::everything, planning.policy, 1'000'000'000);
    // The policy states no context here, so the planner settles it, and with this budget it
    // reaches the configuration's maximum.
    EXPECT_EQ(open.contextPositions(), planning.config.maximumPositionCount);
    EXPECT_EQ(open.passTokens, planning.config.maximumPositionCount);
    EXPECT_EQ(open.passLimit, Qwen4PassLimit::block);

    Qwen4MemoryPolicy stated = policy;
    // A stated pass of 0 is raised to 1, and the limit still counts as stated. Five tokens in
    // passes of one then take five passes.
    stated.statedPassTokens = 0;
    const Qwen4MemoryPlan one = planning.plan(Qwen4MemoryRung::layerDense, stated, 1'000'000'000);
    EXPECT_EQ(one.passTokens, 1);
    EXPECT_EQ(one.passLimit, Qwen4PassLimit::stated);
    EXPECT_EQ(one.passes(5), 5);

    // Plans for the whole ladder come back in rising order, so the last of the four is
    // `everything`.
    const std::vector<Qwen4MemoryPlan> all =
        Qwen4MemoryPlan::plans(census, planning.config, planning.policy, std::nullopt, false);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].rung, Qwen4MemoryRung::everything);
}

// The sparse attention's cache per layer holds every position's keys and values, a compressed
// index key per ratio positions and the raw index keys of the last window; a pass appends beside
// a 2,048-row block. A context whose cache leaves 64 bits saturates, so it never fits.
TEST(Qwen4MemoryPlanTests, AttentionTermsHoldTheCacheAndThePassAppend) {
    const Planning planning;
    // The expected sums below take only the head counts, the dimensions and the compression ratio
    // from this geometry.
    const auto g = Qwen4SparseAttentionGeometry::of(planning.config, Qwen4SparseAttentionNormConvention::offsetOne,
                                                    Qwen4SparseAttentionTieRule::lowerGroupIndex);
    const std::uint64_t layers =
        static_cast<std::uint64_t>(Qwen4LayerPlan::sparseAttentionCount(planning.config.layerSpecs(false).layers));
    // With no sparse attention layer the expected cache would be 0 and the formula would go
    // untested.
    ASSERT_GT(layers, 0u);
    const std::uint64_t kv = static_cast<std::uint64_t>(g.keyValueHeads());
    const std::uint64_t d = static_cast<std::uint64_t>(g.headDimension());
    const std::uint64_t id = static_cast<std::uint64_t>(g.indexerHeadDimension());
    const std::uint64_t r = static_cast<std::uint64_t>(g.compressRatio());
    // At a ratio of 1 there would be as many compressed keys as positions, and a mistake in
    // dividing by the ratio would not show.
    ASSERT_GT(r, 1u);
    struct Case {
        std::uint64_t positions, passTokens, window;
    };
    // One position; a context shorter than the window's rows; passes of a few tokens; a whole block.
    for (const Case c : {Case{1, 1, 0}, Case{2, 1, 16}, Case{120, 5, 3}, Case{300, 300, 0}}) {
        Qwen4MemoryPolicy policy = planning.policy.withMaximumPositions(static_cast<std::int64_t>(c.positions));
        policy.rollbackWindow = static_cast<std::int64_t>(c.window);
        // A pass is stated only when it is shorter than the context. For 300 positions and a pass
        // of 300 the planner must reach the whole block by itself.
        if (c.passTokens < c.positions) policy.statedPassTokens = static_cast<std::int64_t>(c.passTokens);
        const Qwen4MemoryPlan plan = planning.plan(Qwen4MemoryRung::floor, policy, ~0ull >> 1);
        // The sums use this pass length, so the test stops here if the plan settled on another
        // one.
        ASSERT_EQ(plan.passTokens, static_cast<std::int64_t>(c.passTokens)) << c.positions;
        const std::uint64_t p = c.positions, t = c.passTokens, w = c.window, a = 2;
        // Keys and values are counted for all p positions, hence the factor 2. With a ratio of 4,
        // p = 120 and w = 3 give 30 compressed keys and 3 + 4 - 1 = 6 raw ones; p = 2 and w = 16
        // would give 19 raw ones, but only the 2 positions exist.
        EXPECT_EQ(plan.attentionCacheBytes,
                  layers * (p * 2 * kv * d * a + p / r * id * a + std::min(w + r - 1, p) * id * a))
            << p;
        // There is no layer factor: the append is priced once, not per layer. With a ratio of 4, t
        // = 5 and w = 3 it holds 2048 + 4 = 2052 key and value rows, 512 + 2 - 1 = 513 compressed
        // keys and 3 + 4 + 5 - 1 = 11 raw ones.
        EXPECT_EQ(plan.attentionAppendBytes, (2048 + t - 1) * 2 * kv * d * a +
                                                 (2048 / r + (t + r - 1) / r - 1) * id * a + (w + r + t - 1) * id * a)
            << p;
    }
    // About 2^61 positions: the count itself fits in 64 bits, but its cache in bytes does not. The
    // saturated plan must be refused even by the largest budget there is, so a plain comparison of
    // the two numbers would not be enough.
    const Qwen4MemoryPlan huge = planning.plan(
        Qwen4MemoryRung::floor, planning.policy.withMaximumPositions(std::numeric_limits<std::int64_t>::max() / 4),
        std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(huge.attentionCacheBytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(huge.fits(std::numeric_limits<std::uint64_t>::max()));
}

// A run's pipeline is the plan's arena and read-ahead term at the run's depth (brought into the
// pipeline's range) and cache route; an arena past 64-bit signed counts is given as the largest.
TEST(Qwen4MemoryPlanTests, ReadPipelineIsThePricedArena) {
    const Planning planning;
    const Qwen4MemoryPlan floor =
        planning.plan(Qwen4MemoryRung::floor, planning.policy.withMaximumPositions(100), 1'000'000'000);
    // A plan without read-ahead would make the comparison of the read-ahead bytes one of 0 with 0.
    ASSERT_GT(floor.readArenaReadAheadBytes, 0u);
    // Depth 0 is below the pipeline's range and becomes 1; depth 1000 further down is cut to the
    // maximum.
    const ReadPipelineConfiguration uncached = floor.readPipelineConfiguration(0, true);
    EXPECT_EQ(uncached.arenaBytes, static_cast<std::int64_t>(floor.readArenaBytes));
    EXPECT_EQ(uncached.readAheadBytes, static_cast<std::int64_t>(floor.readArenaReadAheadBytes));
    EXPECT_EQ(uncached.granuleBytes, static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes));
    EXPECT_EQ(uncached.queueDepth, 1);
    EXPECT_TRUE(uncached.noCache);
    const ReadPipelineConfiguration deep = floor.readPipelineConfiguration(1000, false);
    EXPECT_EQ(deep.queueDepth, ReadPipelineConfiguration::maximumQueueDepth);
    EXPECT_FALSE(deep.noCache);

    // A copy with one field overwritten stands for an arena that no budget would allow. A plain
    // cast of 2^64 - 1 to a signed count would give -1, so the largest signed value is expected
    // instead.
    Qwen4MemoryPlan saturated = floor;
    saturated.readArenaBytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(saturated.readPipelineConfiguration(4, false).arenaBytes, std::numeric_limits<std::int64_t>::max());
}

// The two parts add up to 2^64 + 89. In wrapping arithmetic the total would be 89 bytes and would
// fit nearly any budget; saturating keeps it at the top, one above the budget used here.
TEST(Qwen4MemoryPlanTests, AnOverflowingCensusNeverFits) {
    Planning planning;
    planning.census.routedExpertBytes = std::numeric_limits<std::uint64_t>::max() - 10;
    planning.census.headBytes = 100;
    const Qwen4MemoryPlan plan = planning.plan(Qwen4MemoryRung::everything, planning.policy.withMaximumPositions(8),
                                               std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(plan.requiredBudgetBytes(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(plan.fits(std::numeric_limits<std::uint64_t>::max() - 1));
}

// The whole text is compared, so digits must stay ungrouped. An empty fitting length changes the
// ending to say that no context fits, and a context of 1 still reads "positions".
TEST(Qwen4MemoryPlanTests, ErrorTextsUsePlainDigits) {
    using Error = Qwen4MemoryPlanError;
    struct Case {
        const char* name;
        Error::Case error;
        std::string text;
        // What `excessBytes` must return, by whichever limit was passed: 9,000,000,000 -
        // 8,000,000,000 for the budget case, 5,000,000,000 - 4,294,967,296 = 705,032,704 for the
        // buffer case.
        std::uint64_t excess;
    };
    const Case cases[] = {
        {"context with a fitting length",
         Error::ContextDoesNotFit{Qwen4MemoryRung::layerDense, 4096, 9'000'000'000, 8'000'000'000, 2048},
         "Qwen4 at layer-dense with a context of 4096 positions needs 9000000000 B, 1000000000 B more than the "
         "budget of 8000000000 B; the longest context that fits at this rung is 2048 positions",
         1'000'000'000},
        {"context without one", Error::ContextDoesNotFit{Qwen4MemoryRung::floor, 1, 700, 600, std::nullopt},
         "Qwen4 at floor with a context of 1 positions needs 700 B, 100 B more than the budget of 600 B; no context "
         "fits at this rung",
         100},
        {"array",
         Error::ArrayExceedsBuffer{Qwen4MemoryRung::everything, 262144, 16, 5'000'000'000, 4'294'967'296, 1024},
         "Qwen4 at everything with a context of 262144 positions and a pass of 16 allocates an array of 5000000000 "
         "B, 705032704 B more than one Metal buffer of 4294967296 B; the longest context that fits at this rung is "
         "1024 positions",
         705'032'704},
    };
    for (const Case& c : cases) {
        const Error error(c.error);
        EXPECT_EQ(std::string(error.what()), c.text) << c.name;
        EXPECT_EQ(error.excessBytes(), c.excess) << c.name;
    }
}

// `validated` checks the budget before the largest single array. The three parts go below the
// budget alone, over the buffer alone, and past both, where the budget must be the one reported.
TEST(Qwen4MemoryPlanTests, ValidatedRefusesBudgetFirstThenBuffer) {
    const Planning planning;
    const Qwen4MemoryPolicy policy = planning.policy.withMaximumPositions(200);
    const std::uint64_t minimum = planning.minimum(Qwen4MemoryRung::layerDense, 200);
    try {
        (void)Qwen4MemoryPlan::validated(Qwen4MemoryRung::layerDense, planning.census, planning.config, policy,
                                         minimum - 1);
        // Reached only if nothing was thrown; without it a plan accepted by mistake would let the
        // test pass in silence.
        ADD_FAILURE() << "no refusal";
    } catch (const Qwen4MemoryPlanError& error) {
        const auto* context = std::get_if<Qwen4MemoryPlanError::ContextDoesNotFit>(&error.errorCase());
        // Has to be an assertion that ends the test, because the lines after it read through the
        // pointer.
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->positions, 200);
        EXPECT_EQ(context->budget, minimum - 1);
        // The length offered in the refusal must be the one the public search gives for the same
        // budget with passes capped at 16.
        EXPECT_EQ(context->largestFittingPositions,
                  Qwen4MemoryPlan::largestFittingPositions(Qwen4MemoryRung::layerDense, planning.census,
                                                           planning.config, policy, minimum - 1, 16));
    }
    // A buffer too small for the largest array, under a budget that fits.
    Qwen4MemoryPolicy tight = policy;
    tight.maximumBufferBytes = 1'000;
    // The inner handler looks at the kind of refusal and then throws it again, since
    // `EXPECT_THROW` needs to see the exception leave the block.
    EXPECT_THROW(
        {
            try {
                (void)Qwen4MemoryPlan::validated(Qwen4MemoryRung::layerDense, planning.census, planning.config, tight,
                                                 1'000'000'000);
            } catch (const Qwen4MemoryPlanError& error) {
                EXPECT_TRUE(std::holds_alternative<Qwen4MemoryPlanError::ArrayExceedsBuffer>(error.errorCase()));
                throw;
            }
        },
        Qwen4MemoryPlanError);
    // Both exceeded: the budget is named.
    try {
        (void)Qwen4MemoryPlan::validated(Qwen4MemoryRung::layerDense, planning.census, planning.config, tight, 10);
        ADD_FAILURE() << "no refusal";
    } catch (const Qwen4MemoryPlanError& error) {
        EXPECT_TRUE(std::holds_alternative<Qwen4MemoryPlanError::ContextDoesNotFit>(error.errorCase()));
    }
}

// Each rung's plan must survive writing and reading unchanged. Five keys may be missing and then
// read as 0; the cases at the end show that other faults in a plan or a census are refused.
TEST(Qwen4MemoryPlanTests, JSONRoundTrips) {
    const Planning planning;
    for (const Qwen4MemoryRung rung : allQwen4MemoryRungs) {
        Qwen4MemoryPlan plan = planning.plan(rung, planning.policy, 50'000'000);
        // Both fields are given non-zero values, so the comparison shows that they are written,
        // and the zeros read after erasing them can only come from the missing keys.
        plan.residentAtEntryBytes = 30'000'000;
        plan.processAllowanceBytes = Qwen4MemoryPlan::runProcessAllowanceBytes;
        const nlohmann::json json = plan;
        // Pins the number of keys: a field added to the JSON form has to be counted here too.
        EXPECT_EQ(json.size(), 36u);
        EXPECT_EQ(json["rung"], std::string(rawValue(rung)));
        EXPECT_EQ(json.get<Qwen4MemoryPlan>(), plan) << rawValue(rung);
        // A plan written before the process's holdings, the read arena and the step were priced reads
        // them as 0.
        nlohmann::json older = json;
        for (const char* key : {"residentAtEntryBytes", "processAllowanceBytes", "readArenaBytes",
                                "readArenaReadAheadBytes", "stepArenaBytes"}) {
            older.erase(key);
        }
        const Qwen4MemoryPlan read = older.get<Qwen4MemoryPlan>();
        EXPECT_EQ(read.residentAtEntryBytes, 0u);
        EXPECT_EQ(read.processAllowanceBytes, 0u);
        EXPECT_EQ(read.readArenaBytes, 0u);
        EXPECT_EQ(read.readArenaReadAheadBytes, 0u);
        EXPECT_EQ(read.stepArenaBytes, 0u);
    }
    EXPECT_EQ(nlohmann::json(Qwen4PassLimit::nothingFits), "nothing-fits");
    EXPECT_THROW((void)nlohmann::json("ceiling").get<Qwen4MemoryRung>(), std::exception);

    // Decoding is strict: whole numbers in range, every key present.
    const nlohmann::json good = planning.plan(Qwen4MemoryRung::floor, planning.policy, 50'000'000);
    struct Case {
        const char* name;
        const char* key;
        // A null value is a mark for the loop below to erase the key; it is not written into the
        // plan.
        nlohmann::json value;
    };
    // Converted leniently by the JSON library, -1 would become a huge unsigned count and 1.5 would
    // become 1, so both would pass for byte counts.
    const Case cases[] = {{"negative bytes", "readAheadBytes", -1},
                          {"fractional bytes", "readAheadBytes", 1.5},
                          {"bytes as text", "pinnedHeadBytes", "12"},
                          {"unknown pass limit", "passLimit", "some"},
                          {"missing key", "mlxCacheBytes", nullptr}};
    for (const Case& c : cases) {
        nlohmann::json bad = good;
        if (c.value.is_null()) {
            bad.erase(c.key);
        } else {
            bad[c.key] = c.value;
        }
        EXPECT_THROW((void)bad.get<Qwen4MemoryPlan>(), std::exception) << c.name;
    }
    // The census must be as strict about negative byte counts as the plan.
    nlohmann::json census = planning.census;
    census["headBytes"] = -5;
    EXPECT_THROW((void)census.get<Qwen4ByteCensus>(), std::exception);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The step's priced working memory holds what its recorded stages lay out over a few decode
// passes (the mixers, the shared expert, the per-layer embedding, the gated DeltaNet and the
// sparse attention's halves, in every variant's layout and geometry), and every plan prices it: a
// whole pass of positions when the experts are resident.
TEST(Qwen4MemoryPlanStepArena, HoldsWhatTheDecodeStagesLayOut) {
    for (const auto& variant : qwen4testing::modelVariants()) {
        SCOPED_TRACE(variant.name);
        const auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
        Qwen4Model model(container, Qwen4ModelOptions{});
        Qwen4ModelState state = model.makeState();
        // Five tokens are prefilled, then each decode is fed the token the step before it chose,
        // so three passes of one token run on a growing state.
        Qwen4Step step = model.prefill({3, 1, 4, 1, 5}, state);
        for (int i = 0; i < 3; ++i) step = model.decode(step.greedyTokenID, state);
        // Recorded plans and no fallbacks show that the arena's size really comes from the
        // recorded stages, which is what the price is meant to cover.
        EXPECT_GT(model.step().planCount(), 0u);
        EXPECT_EQ(model.step().fallbackCount(), 0u);
        EXPECT_GT(model.step().arenaBytes(), 0u);
        // Priced for one position, because a decode pass carries a single token. The next check
        // shows that the price rises with the positions in a pass.
        EXPECT_LE(model.step().arenaBytes(), Qwen4MemoryPlan::stepArena(container->config(), 1));
        EXPECT_LT(Qwen4MemoryPlan::stepArena(container->config(), 1),
                  Qwen4MemoryPlan::stepArena(container->config(), 2));
        // One entry for each of the three decodes; the prefill adds none. By the last one,
        // recorded stages are being replayed.
        ASSERT_EQ(model.stepCounts().size(), 3u);
        EXPECT_GT(model.stepCounts().back().replays, 0u);
        EXPECT_GT(model.stepCounts().back().expertKernelCalls, 0);
    }
}

// A model that makes its own pipeline holds what the plan of its rung prices for the arena: both
// size it from the container's byte census, at every rung.
TEST(Qwen4MemoryPlanReadArena, TheModelHoldsWhatItsRungsPlanPrices) {
    for (const auto& variant : qwen4testing::modelVariants()) {
        SCOPED_TRACE(variant.name);
        const auto container = Qwen4Container::load(qwen4testing::modelContainer(variant).string());
        const Qwen4ByteCensus census = Qwen4ByteCensus::make(container->manifest(), container->config());
        // The ceiling of 2^40 bytes is there to keep memory from limiting the plan, so that arena
        // sizes are compared and not the effects of a tight budget.
        const Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac(std::uint64_t{1} << 40).withMaximumPositions(64);
        for (const Qwen4MemoryRung rung : ladderRungs) {
            SCOPED_TRACE(std::string(rawValue(rung)));
            const Qwen4MemoryPlan plan = Qwen4MemoryPlan::make(rung, census, container->config(), policy);
            Qwen4ModelOptions options;
            options.residency = *residency(rung);
            // The schedule is taken from the plan, because the model's held bytes depend on its
            // options and both sides have to describe the same streaming.
            options.streamSchedule = plan.streamSchedule();
            // The model's figure leaves out read-ahead, so the plan's share is added before
            // rounding to mapped pages. Rounding the two parts separately could come out a page
            // larger.
            EXPECT_EQ(Qwen4ReadArena::mappedBytes(Qwen4Model::readArenaHeldBytes(*container, options) +
                                                  plan.readArenaReadAheadBytes),
                      plan.readArenaBytes);
        }
    }
}

}  // namespace
}  // namespace corvane
