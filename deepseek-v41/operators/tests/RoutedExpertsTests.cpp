/*
 * Exercises the ordinary routed-expert forward, which takes tokens, expert ids and routing weights
 * and returns one output row per token and slot. The results are held against three yardsticks: a
 * float64 reference within a tolerance, a gathered computation bit for bit, and the forward's own
 * results under other landing orders or batch sizes. The in-memory source also records how it was
 * asked, so the tests can check the order of fetches and that refused calls fetch nothing. Most
 * tests build their inputs from fixed seeds over the same planned block, and they create a fresh
 * source for a call so that the records do not mix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"
#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"
#include "deepseek-v41/operators/tests/V41ExpertTestSupport.hpp"
#include "deepseek-v41/operators/tests/V41RefusalTestSupport.hpp"
#include "deepseek-v41/reference/MixingRoutingReference.hpp"
#include "deepseek-v41/reference/V41NumberFormats.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using namespace v41test;
namespace Routed = DeepSeekV41RoutedExperts;
using tensor::array;
using Projection = DeepSeekV41ExpertProjection;
using Ids = std::vector<std::vector<std::int64_t>>;
using Phase = DeepSeekV4PhaseAccounting::Phase;

// Token t takes experts (3t + 5j) mod E for j < k, and token 1 names one expert twice.
Ids routedIds(std::int64_t tokens, std::int64_t k, std::int64_t experts) {
    Ids ids(static_cast<std::size_t>(tokens));
    for (std::int64_t t = 0; t < tokens; ++t)
        for (std::int64_t j = 0; j < k; ++j) ids[static_cast<std::size_t>(t)].push_back((3 * t + 5 * j) % experts);
    // Copies token 1's first id into its second slot. With k = 2 both of its slots then name
    // expert 3 % E, the repeat that a later test depends on; a single token never gets one.
    if (tokens > 1 && k > 1) ids[1][1] = ids[1][0];
    return ids;
}

// The seeded members carry the same numbers twice: as an array for the forward and as a matrix for
// the float64 reference.
struct Inputs {
    Seeded x;
    Ids ids;
    Seeded weights;
};

// The seeds are fixed, so calls with equal arguments return equal inputs. Weights start at 0.1,
// which keeps a slot's output from vanishing and hiding an error.
Inputs inputs(std::int64_t tokens, std::int64_t k) {
    const PlannedBlock& b = plannedBlock();
    return Inputs{seeded(41, {i32(tokens), i32(b.dim)}, -2, 2), routedIds(tokens, k, b.experts),
                  seeded(42, {i32(tokens), i32(k)}, 0.1, 1.0)};
}

// Returns the rows flattened in token order, then slot order: row (t, j) starts at (t * k + j) *
// dim. The finiteness sweep stays off here.
std::vector<float> outputs(const Inputs& in, DeepSeekV41RoutedExpertSource& source, float limit = 0.0f,
                           DeepSeekV41ExpertActivation activation = DeepSeekV41ExpertActivation::exact,
                           DeepSeekV4PhaseAccounting* accounting = nullptr) {
    return hostFloats(
        Routed::expertOutputs(in.x.array, in.ids, in.weights.array, source, activation, limit, false, accounting));
}

// Every (token, slot) row against the float64 SwiGLU of its expert over the decoded MXFP4 weights,
// within 1e-5 of the largest reference magnitude, with and without a clamp.
TEST(V41RoutedExpertsTest, EveryRowMatchesTheReferenceInTokenOrder) {
    const PlannedBlock& b = plannedBlock();
    const std::int64_t T = 5, k = 3;
    const Inputs in = inputs(T, k);
    // 0 runs without a clamp, 0.75 with one that the gate and up products can reach.
    for (const float limit : {0.0f, 0.75f}) {
        std::vector<double> ref;
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < k; ++j) {
                // The loops go by token and then by slot, the same order as the flattened result,
                // so a forward that left its rows in expert order would fail.
                const std::int64_t e = in.ids[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)];
                const auto row = v41reference::swiGLUExpert(in.x.matrix.row(t), b.matrix(Projection::gate, e),
                                                            b.matrix(Projection::up, e), b.matrix(Projection::down, e),
                                                            limit, in.weights.matrix.at(t, j));
                ref.insert(ref.end(), row.begin(), row.end());
            }
        {
            SCOPED_TRACE("limit " + std::to_string(limit));
            auto source = memorySource();
            const array result = Routed::expertOutputs(in.x.array, in.ids, in.weights.array, *source,
                                                       DeepSeekV41ExpertActivation::exact, limit, false, nullptr);
            EXPECT_EQ(result.shape(), (tensor::Shape{i32(T), i32(k), i32(b.dim)}));
            // The result is float32 and has a slot axis; summing over the slots is left to apply.
            EXPECT_EQ(result.dtype(), tensor::float32);
            EXPECT_LE(relativeDifference(hostDoubles(result), ref), 1e-5);
        }
    }
}

// The routed experts as a gather over each token's stack of its k experts: the token's row against
// the stack's gate and up (one gathered product, [1, k, h]), the clamped SwiGLU times the routing
// weights, and each hidden row against its expert's down. Expert by expert over the rows that chose
// it must give these bits: each output row's bits depend on its own row only.
std::vector<float> gatheredReference(const Inputs& in, float limit, DeepSeekV41ExpertActivation activation) {
    using namespace tensor;
    const PlannedBlock& b = plannedBlock();
    const std::int32_t T = in.x.array.shape(0);
    const auto k = static_cast<std::int32_t>(in.ids.front().size());
    // Joins the bytes of the given experts into one stacked matrix whose member j is the expert in
    // slot j. A repeated expert is simply copied twice, so members and slots always correspond.
    const auto stack = [&](Projection projection, const std::vector<std::int64_t>& experts) {
        const ExpertBytes& e = b.bytes.at(projection);
        std::vector<std::byte> packed;
        std::vector<std::byte> scales;
        for (const std::int64_t expert : experts) {
            for (const std::uint8_t v : e.packed.at(static_cast<std::size_t>(expert))) packed.push_back(std::byte{v});
            for (const std::uint8_t v : e.scales.at(static_cast<std::size_t>(expert))) scales.push_back(std::byte{v});
        }
        return MXFP4Weights::fromBytes(packed, scales, static_cast<std::int64_t>(experts.size()), e.rows, e.cols);
    };
    std::vector<std::int32_t> positions(static_cast<std::size_t>(k));
    for (std::int32_t j = 0; j < k; ++j) positions[static_cast<std::size_t>(j)] = j;
    const array weights = astype(in.weights.array, float32);
    std::vector<array> results;
    for (std::int32_t t = 0; t < T; ++t) {
        const std::vector<std::int64_t>& ids = in.ids[static_cast<std::size_t>(t)];
        const std::int32_t dim = in.x.array.shape(1);
        array row = slice(in.x.array, {t, 0}, {t + 1, dim});
        row = DeepSeekV41ExpertActivations::apply(row, false, nullptr, activation);
        // The same indices 0 to k - 1 in two shapes: [1, k] multiplies the token's single row with
        // all k members, while [k, 1] pairs hidden row j with member j alone.
        const array across(positions.data(), {1, k}, int32);
        const array down(positions.data(), {k, 1}, int32);
        array g = astype(stack(Projection::gate, ids).gatherMatmul(row, across, false), float32);
        array u = astype(stack(Projection::up, ids).gatherMatmul(row, across, false), float32);
        // The gate is clamped from above only, the up product on both sides. The gate needs no
        // lower bound, since g * sigmoid(g) stays small for negative g.
        if (limit > 0) {
            const array l(limit, float32);
            g = minimum(g, l);
            u = minimum(maximum(u, array(-limit, float32)), l);
        }
        const array w = expand_dims(slice(weights, {t, 0}, {t + 1, k}), -1);
        const std::int32_t h = g.shape(2);
        // The routing weight is applied before the down product, and the result is cast back to
        // the input's type at this point. Moving either step would change the rounding and with it
        // the bits being compared.
        array hidden = reshape(astype(multiply(multiply(multiply(g, sigmoid(g)), u), w), in.x.array.dtype()), {k, h});
        hidden = DeepSeekV41ExpertActivations::apply(hidden, false, nullptr, activation);
        const array y = stack(Projection::down, ids).gatherMatmul(hidden, down, false);
        results.push_back(astype(reshape(y, {1, k, dim}), float32));
    }
    // The pieces are [1, k, dim] in token order, so joining them on axis 0 gives the same layout
    // as the forward's output.
    return hostFloats(concatenate(results, 0));
}

// Expert by expert, in any landing order and from any source over the same bytes, the outputs are
// the bits of the gather over each token's stack: one token and a prompt, reads
// landing as started, reversed, interleaved or one very late, in-memory experts handed out last
// first.
TEST(V41RoutedExpertsTest, EveryLandingOrderGivesTheBitsOfTheGatheredStacks) {
    using ::corvane::testing::ReadScript;
    for (const std::int64_t tokens : {1, 4}) {
        const Inputs in = inputs(tokens, 2);
        const std::vector<float> gathered = gatheredReference(in, 0.75f, DeepSeekV41ExpertActivation::exact);
        {
            SCOPED_TRACE(std::to_string(tokens) + " tokens");
            auto memory = memorySource();
            EXPECT_EQ(outputs(in, *memory, 0.75f), gathered) << "in memory";
            // The same bytes handed out last first: the arrival order may change when an expert is
            // computed, but not where its rows end up.
            auto reversed = memorySource();
            reversed->reverseArrivals();
            EXPECT_EQ(outputs(in, *reversed, 0.75f), gathered) << "in memory, last first";
            // One planted read order: the late set names the reads held back, and verifies is
            // passed on to the streaming rig, so one of the four runs covers that setting.
            struct Script {
                const char* name;
                ReadScript::Order order;
                std::set<std::uint64_t> late;
                bool verifies;
            };
            for (const Script& script : {Script{"as started", ReadScript::Order::asStarted, {}, false},
                                         Script{"reversed", ReadScript::Order::reversed, {}, true},
                                         Script{"interleaved", ReadScript::Order::interleaved, {}, false},
                                         Script{"one very late", ReadScript::Order::asStarted, {1}, false}}) {
                ReadScript planted;
                planted.order = script.order;
                planted.late = script.late;
                planted.window = 3;
                StreamedRig rig(planted, script.verifies);
                EXPECT_EQ(outputs(in, *rig.source, 0.75f), gathered) << script.name;
                // All buffers lent for the call must have been returned by the time its outputs
                // are on the host.
                EXPECT_EQ(rig.pipeline->counters().heldBytes, 0) << script.name;
            }
        }
    }
    // The reference FP8 round trip too.
    const Inputs in = inputs(3, 2);
    // Runs with the FP8 round trip and no clamp, so the rounding of both the input and the hidden
    // rows is compared bit for bit as well.
    auto memory = memorySource();
    EXPECT_EQ(outputs(in, *memory, 0, DeepSeekV41ExpertActivation::referenceFP8),
              gatheredReference(in, 0, DeepSeekV41ExpertActivation::referenceFP8));
}

// The host sum over the choices gives the bits of the library's reduction over the slot axis, for
// fewer choices than its eight partials and for more (a remainder included), in both input types.
TEST(V41RoutedExpertsTest, ApplySumsTheSlots) {
    struct Case {
        const char* name;
        std::int64_t tokens;
        std::int64_t k;
        tensor::Dtype type;
    };
    // Against eight partials, two choices leave some unused, eleven are one full group and a
    // remainder of three, and sixteen are two full groups with nothing left over.
    for (const Case& c : {Case{"two choices", 3, 2, tensor::float32}, Case{"eleven choices", 5, 11, tensor::float32},
                          Case{"eleven choices, bfloat16", 5, 11, tensor::bfloat16},
                          Case{"sixteen choices, bfloat16", 2, 16, tensor::bfloat16}}) {
        SCOPED_TRACE(c.name);
        const Inputs in = inputs(c.tokens, c.k);
        const array x = tensor::astype(in.x.array, c.type);
        auto source = memorySource();
        const array perSlot = Routed::expertOutputs(x, in.ids, in.weights.array, *source,
                                                    DeepSeekV41ExpertActivation::exact, 0, false, nullptr);
        // The second call gets its own source, so that neither call can draw on what the other has
        // already fetched.
        auto again = memorySource();
        const array summed =
            Routed::apply(x, in.ids, in.weights.array, *again, DeepSeekV41ExpertActivation::exact, 0, false, nullptr);
        // Exact equality matters here: float addition depends on its order, so the host sum must
        // add in the same order as the library's reduction.
        EXPECT_EQ(hostFloats(summed), hostFloats(tensor::sum(perSlot, 1)));
    }
}

TEST(V41RoutedExpertsTest, ARepeatedExpertGetsOneRowPerSlotWithItsOwnWeight) {
    const PlannedBlock& b = plannedBlock();
    Inputs in = inputs(2, 2);
    // States the precondition on the inputs; without the repeated id the comparison below would
    // set two different experts against each other.
    ASSERT_EQ(in.ids[1][0], in.ids[1][1]);
    auto source = memorySource();
    const std::vector<float> y = outputs(in, *source);
    const std::vector<float> w = hostFloats(in.weights.array);
    const auto D = static_cast<std::size_t>(b.dim);
    // Rows (1, 0) and (1, 1) differ only by their weights.
    for (std::size_t d = 0; d < D; ++d)
        EXPECT_NEAR(y[2 * D + d] * w[3], y[3 * D + d] * w[2], 1e-5 * (std::fabs(y[2 * D + d]) + 1e-6));
}

// One token's distinct experts are one run, fetched at once; a prompt's runs are fetched in order,
// each next one ahead of use while its predecessor is computed.
TEST(V41RoutedExpertsTest, EachRunIsFetchedAtOnceAndTheNextAheadOfUse) {
    for (const std::int64_t tokens : {1, 6}) {
        SCOPED_TRACE(std::to_string(tokens) + " tokens");
        // A single token takes three distinct experts, which fit in one run. Six tokens with two
        // choices each name more experts than one run of two can hold.
        const Inputs in = inputs(tokens, tokens == 1 ? 3 : 2);
        const std::int64_t k = static_cast<std::int64_t>(in.ids.front().size());
        {
            auto source = memorySource();
            outputs(in, *source);
            EXPECT_EQ(source->runRequests, 1);
            std::vector<std::int64_t> all;
            for (const auto& row : in.ids) all.insert(all.end(), row.begin(), row.end());
            // The expected runs come from the staging helper itself, applied to the ids flattened
            // in token order. The test therefore fixes that the forward follows that plan, not how
            // the plan is made.
            const auto runs = DeepSeekV41ExpertStaging::expertMajorRuns(all, k, &DeepSeekV41ExpertStaging::identityKey);
            EXPECT_EQ(source->fetches, runs);
            std::vector<bool> ahead(runs.size(), true);
            // The first run has no predecessor during whose computation it could be fetched, so it
            // alone is not flagged as ahead.
            ahead.front() = false;
            EXPECT_EQ(source->aheadFlags, ahead);
        }
    }
}

// Each run's products are one expression bracket (the input's round trip another), and nothing of
// them is an array evaluated on the way.
TEST(V41RoutedExpertsTest, EachRunIsOneExpressionBracket) {
    const Inputs in = inputs(6, 2);
    auto source = memorySource();
    // The census is off unless its environment variable is set, so a map with that one entry is
    // passed in place of the process environment.
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({{"CORVANE_V4_EVAL_CENSUS", "1"}});
    outputs(in, *source, 0, DeepSeekV41ExpertActivation::exact, accounting.get());
    // With a single run the bracket count below could not tell one bracket per run from one
    // bracket per call.
    ASSERT_GT(source->fetches.size(), 1u);
    const auto census = accounting->evalCensus()->snapshot();
    // Looks at the blocking and the asynchronous evaluations. A site that was never counted may be
    // absent from the map, which means the same as zero.
    for (const auto* counts : {&census->counts, &census->asyncCounts}) {
        const auto found = counts->find(DeepSeekV4EvalSite::expertGather);
        EXPECT_TRUE(found == counts->end() || found->second == 0);
    }
    // With three fetched runs, for example, the count must be 4: one bracket for each run and one
    // for the input.
    EXPECT_EQ(accounting->bracket(Phase::expertExpression).count,
              static_cast<std::int64_t>(source->fetches.size()) + 1);
    EXPECT_EQ(accounting->bracket(Phase::expertActivationRound).count, 0);  // exact: no round trip
}

// 600 rows on one expert, one grouped product each projection: every row the bits it has alone.
TEST(V41RoutedExpertsTest, SixHundredRowsOnOneExpertEachGiveTheirOwnBits) {
    const PlannedBlock& b = plannedBlock();
    const Seeded x = seeded(43, {600, i32(b.dim)});
    const Seeded w = seeded(44, {600, 1}, 0.1, 1.0);
    // All 600 tokens choose expert 2 in their single slot, so the whole batch falls to one expert.
    const Ids ids(600, std::vector<std::int64_t>{2});
    auto source = memorySource();
    const std::vector<float> all = hostFloats(Routed::expertOutputs(
        x.array, ids, w.array, *source, DeepSeekV41ExpertActivation::referenceFP8, 0.5f, false, nullptr));
    const auto D = static_cast<std::size_t>(b.dim);
    ASSERT_EQ(all.size(), 600 * D);
    // Takes the first two rows, the two rows on either side of 256, and the last one, so that rows
    // computed in blocks would be sampled at a block's edge and at the end.
    for (const int row : {0, 1, 255, 256, 599}) {
        SCOPED_TRACE(row);
        auto alone = memorySource();
        const array xr = tensor::slice(x.array, {row, 0}, {row + 1, i32(b.dim)});
        const array wr = tensor::slice(w.array, {row, 0}, {row + 1, 1});
        const std::vector<float> one = hostFloats(Routed::expertOutputs(
            xr, Ids{{2}}, wr, *alone, DeepSeekV41ExpertActivation::referenceFP8, 0.5f, false, nullptr));
        // The row computed alone must equal the slice [row * D, (row + 1) * D) of the full batch
        // exactly; a product whose rounding depended on the number of rows would fail.
        EXPECT_EQ(one, std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(row * D),
                                          all.begin() + static_cast<std::ptrdiff_t>((row + 1) * D)));
    }
}

// The finiteness sweep refuses a w2 input that is not finite (huge finite inputs overflow the w1
// products), as the FP8 round trip does; without the sweep the call gives its values.
TEST(V41RoutedExpertsTest, TheSweepRefusesANonFiniteHiddenRow) {
    const PlannedBlock& b = plannedBlock();
    // 3.0e38 still lies below the float32 maximum of about 3.4e38, so the input itself is finite
    // and passes. Only the sums of the first products overflow, which puts the bad value in the
    // hidden rows.
    const array x = tensor::full({2, i32(b.dim)}, tensor::array(3.0e38f), tensor::float32);
    const array w = tensor::full({2, 1}, tensor::array(0.5f), tensor::float32);
    auto source = memorySource();
    // The argument after the limit turns the sweep on; the second call differs only in passing
    // false there.
    EXPECT_EQ(v4Failure([&] {
                  Routed::expertOutputs(x, Ids{{0}, {1}}, w, *source, DeepSeekV41ExpertActivation::referenceFP8, 0,
                                        true, nullptr);
              }),
              "4: FP8 activation input contains a non-finite value");
    auto unchecked = memorySource();
    EXPECT_NO_THROW(Routed::expertOutputs(x, Ids{{0}, {1}}, w, *unchecked, DeepSeekV41ExpertActivation::referenceFP8, 0,
                                          false, nullptr));
}

TEST(V41RoutedExpertsTest, ReferenceFP8RoundsInputsAndHiddenRows) {
    const Inputs in = inputs(3, 2);
    // An empty environment leaves the census off, but the phase brackets are still counted, as the
    // last check needs.
    auto accounting = DeepSeekV4PhaseAccounting::fromEnvironment({});
    {
        auto exactSource = memorySource();
        auto fp8Source = memorySource();
        const std::vector<float> exact = outputs(in, *exactSource);
        const std::vector<float> fp8 =
            outputs(in, *fp8Source, 0, DeepSeekV41ExpertActivation::referenceFP8, accounting.get());
        // Two bounds belong together here: the round trip must change the outputs, or it did not
        // run, and yet stay within a tenth of the exact ones, since rounding to FP8 is coarse but
        // not arbitrary.
        EXPECT_NE(exact, fp8);
        EXPECT_LE(relativeDifference(std::vector<double>(fp8.begin(), fp8.end()),
                                     std::vector<double>(exact.begin(), exact.end())),
                  0.1);
    }
    EXPECT_GT(accounting->bracket(Phase::expertActivationRound).count, 0);
}

// A width that is not a multiple of 32 fails in the FP8 round trip of the whole input with the round
// trip's own error, before any expert is fetched.
TEST(V41RoutedExpertsTest, ReferenceFP8RefusesAWidthOutsideItsBlocks) {
    const Seeded x = seeded(47, {2, 16});
    auto source = memorySource();
    EXPECT_EQ(v4Failure([&] {
                  Routed::expertOutputs(x.array, Ids{{0}, {1}}, seeded(48, {2, 1}).array, *source,
                                        DeepSeekV41ExpertActivation::referenceFP8, 0, false, nullptr);
              }),
              "4: FP8 activation input must be real floating point with a positive last dimension divisible by "
              "block size 32; got [2, 16] float32");
    // The input is rounded as a whole before the first run is requested, so a failure there must
    // leave the record of fetches empty.
    EXPECT_TRUE(source->fetches.empty());
}

TEST(V41RoutedExpertsTest, RefusalsComeBeforeAnyWork) {
    const Inputs in = inputs(2, 2);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        array x;
        Ids ids;
        array weights;
        float limit;
        std::string message;
    };
    const array x = in.x.array;
    const array w = in.weights.array;
    // A case spoils one argument and keeps the rest fitting where it can; for "no slots" the
    // weights shrink to [2, 0] along with the ids. The empty input also disagrees with the two id
    // rows, and its message shows that the input is checked before the ids.
    const std::vector<Case> cases{
        {"empty input", tensor::zeros({0, 128}, tensor::float32), in.ids, w, 0,
         "routed experts: input must be a non-empty [tokens, dim] matrix, got [0, 128]"},
        {"ragged ids", x, Ids{{1, 2}, {3}}, w, 0,
         "routed experts: expert ids must be a rectangular row per input token"},
        {"too few rows", x, Ids{{1, 2}}, w, 0, "routed experts: expert ids must be a rectangular row per input token"},
        {"no slots", x, Ids{{}, {}}, tensor::zeros({2, 0}, tensor::float32), 0,
         "routed experts: expert ids must be a rectangular row per input token"},
        {"weights", x, in.ids, tensor::zeros({2, 3}, tensor::float32), 0,
         "routed experts: routing weights must be [2, 2], got [2, 3]"},
        {"negative limit", x, in.ids, w, -1.0f, "routed experts: SwiGLU limit must be finite and nonnegative"},
        {"infinite limit", x, in.ids, w, inf, "routed experts: SwiGLU limit must be finite and nonnegative"},
        {"NaN limit", x, in.ids, w, NAN, "routed experts: SwiGLU limit must be finite and nonnegative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = memorySource();
        EXPECT_EQ(v41Failure([&] {
                      Routed::expertOutputs(c.x, c.ids, c.weights, *source, DeepSeekV41ExpertActivation::exact, c.limit,
                                            false, nullptr);
                  }),
                  v41Text(v41Experts, c.message));
        EXPECT_TRUE(source->fetches.empty());
        // Arguments are checked before the source is even asked for its runs, so a refused call
        // leaves it untouched.
        EXPECT_EQ(source->runRequests, 0);
    }
    // −0 passes as no clamp.
    auto source = memorySource();
    auto plain = memorySource();
    // Negative zero compares equal to zero, so it is not rejected as a negative limit, and the
    // outputs must match those of a plain 0 exactly.
    EXPECT_EQ(outputs(in, *source, -0.0f), outputs(in, *plain, 0.0f));
}

TEST(V41RoutedExpertsTest, RunsThatDoNotNameEveryExpertOnceAreRefused) {
    // Tokens route {0, 1} and {2, 3}; k = 2.
    const PlannedBlock& b = plannedBlock();
    const Seeded x = seeded(45, {2, i32(b.dim)});
    const Seeded w = seeded(46, {2, 2}, 0.1, 1.0);
    const Ids ids{{0, 1}, {2, 3}};
    // Each list breaks one rule. In "repeat" expert 2 comes twice, in "omission" 3 is absent, and
    // in "stranger" 9 stands where 3 should. "empty run" and "run longer than k" do name all four
    // experts once, so a check that only counted experts would let them through.
    const std::vector<std::pair<const char*, DeepSeekV41RoutedExpertSource::Runs>> cases{
        {"repeat", {{0, 1}, {2, 2}, {3}}},       {"omission", {{0, 1}, {2}}},    {"empty run", {{0, 1}, {}, {2, 3}}},
        {"run longer than k", {{0, 1, 2}, {3}}}, {"stranger", {{0, 1}, {2, 9}}},
    };
    for (const auto& [name, runs] : cases) {
        SCOPED_TRACE(name);
        auto source = memorySource();
        // Makes the source answer with these runs in place of its own plan.
        source->runsOverride = runs;
        EXPECT_EQ(v41Failure([&] {
                      Routed::expertOutputs(x.array, ids, w.array, *source, DeepSeekV41ExpertActivation::exact, 0,
                                            false, nullptr);
                  }),
                  v41Text(v41Experts,
                          "routed experts: the source's expert-major runs do not name every routed expert exactly "
                          "once in runs of at most 2"));
        // The runs are checked as a whole before the first fetch, even when the opening run {0, 1}
        // is itself valid.
        EXPECT_TRUE(source->fetches.empty());
    }
    // Runs in any order give the same token-ordered result.
    auto reversed = memorySource();
    // These runs satisfy the rules, each expert once and at most two to a run, but come in
    // descending order and in uneven lengths. The outputs must still land at their token and slot,
    // with the same bits.
    reversed->runsOverride = DeepSeekV41RoutedExpertSource::Runs{{3, 2}, {1}, {0}};
    auto natural = memorySource();
    const auto run = [&](DeepSeekV41RoutedExpertSource& s) {
        return hostFloats(
            Routed::expertOutputs(x.array, ids, w.array, s, DeepSeekV41ExpertActivation::exact, 0, false, nullptr));
    };
    EXPECT_EQ(run(*reversed), run(*natural));
}

// The schedules' names, as the run's knob report prints them.
TEST(V41RoutedExpertsTest, ScheduleRawValues) {
    // Pins the spelling, because text that is printed can be read by others and renaming an
    // enumerator should not change it silently.
    EXPECT_EQ(rawValue(DeepSeekV41ExpertSchedule::expertMajor), "expertMajor");
    EXPECT_EQ(rawValue(DeepSeekV41ExpertSchedule::tokenMajor), "tokenMajor");
}

}  // namespace
}  // namespace corvane
