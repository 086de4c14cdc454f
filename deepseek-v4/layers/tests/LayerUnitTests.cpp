// The ratio-4 layer over the generated artifact's layer unit and a paged backend over its expert
// unit: contract admission (refusals, once per key), the refusals before any read (every kind's
// missing units among them), and the unit form against the in-memory form over the same
// checkpoint (same routed ids, values in band).
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"
#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "deepseek-v4/layers/tests/CheckpointWeights.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace B = DeepSeekV4CompressedIndexedBlock;
namespace L = DeepSeekV4CompressedLearnedBlock;
namespace W = DeepSeekV4HashWindowBlock;

using v4test::artifactCheckpoint;
using v4test::LayerUnit;

// Runs the contract check through `loadWeights`, over both routing kinds. The two admitted cases
// show that the units and geometries are good, so each refusal comes from the one thing its case
// changes.
TEST_F(LayerUnit, AdmissionRefusals) {
    const auto learnedUnit = layerUnit(2);
    const auto hashUnit = layerUnit(1);
    const auto learnedExperts = expertUnit(2);
    const auto hashExperts = expertUnit(1);
    struct Case {
        const char* name;
        // Units are held by reference, so the shared pointers above must stay alive while the
        // table is used.
        const DeepSeekV4LayerArtifact& unit;
        const DeepSeekV4ExpertUnit& experts;
        B::Geometry geometry;
        std::optional<std::int64_t> vocabulary;
        std::string message;
    };
    // The field is changed on a finished geometry and not through `make`, which puts the bad value
    // directly in front of the admission check.
    B::Geometry noShared = geometry(2);
    noShared.sharedIntermediateSize = 0;
    // Here the layer unit and the expert unit agree on layer 2 and the geometry alone says 1. The
    // case with another layer's expert unit tests the opposite: there the geometry agrees with the
    // layer unit and the experts do not.
    B::Geometry otherLayer = geometry(2);
    otherLayer.layer = 1;
    // The vocabulary depends on the routing kind. Learned routing must pass none, so even a
    // plausible 5 is refused, while token-hash routing needs a positive one, so 0 is refused.
    const Case cases[] = {
        {"admitsLearned", *learnedUnit, *learnedExperts, geometry(2), std::nullopt, "no error"},
        {"admitsTokenHash", *hashUnit, *hashExperts, geometry(1), config.vocabularySize, "no error"},
        {"noSharedExpert", *learnedUnit, *learnedExperts, noShared, std::nullopt,
         "hidden, intermediate, and expert dimensions must be positive"},
        {"expertUnitOfAnotherLayer", *learnedUnit, *hashExperts, geometry(2), std::nullopt,
         "layer manifest, expert unit, and compressed indexed geometry do not share one identity"},
        {"geometryOfAnotherLayer", *learnedUnit, *learnedExperts, otherLayer, std::nullopt,
         "layer manifest, expert unit, and compressed indexed geometry do not share one identity"},
        {"learnedWithVocabulary", *learnedUnit, *learnedExperts, geometry(2), 5,
         "learned routing cannot carry token-hash vocabulary geometry"},
        {"tokenHashWithoutVocabulary", *hashUnit, *hashExperts, geometry(1), 0,
         "compressed token-hash vocabulary size must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v4test::refusal([&] { B::loadWeights(c.unit, c.experts, c.geometry, c.vocabulary); }), c.message);
    }
}

// Admission is remembered per layer unit under a key of expert unit, geometry and vocabulary. True
// means the key was recorded by this call, false that it was there already.
TEST_F(LayerUnit, AdmitsOncePerKey) {
    const auto unit = layerUnit(1);
    const auto experts = expertUnit(1);
    const B::ContractKey key{experts, geometry(1), config.vocabularySize};
    EXPECT_TRUE(B::admitContract(*unit, key));
    EXPECT_FALSE(B::admitContract(*unit, key));
    // A key built afresh from equal values still matches, because it shares the same expert unit
    // object.
    EXPECT_FALSE(B::admitContract(*unit, B::ContractKey{experts, geometry(1), config.vocabularySize}));
    // Another object opened from the same files is another key.
    const B::ContractKey other{expertUnit(1), geometry(1), config.vocabularySize};
    // Equality and memo text have to agree that this is a different key. If only one of them told
    // the two apart, an admission could be credited to the wrong expert unit object.
    EXPECT_FALSE(other == key);
    EXPECT_NE(other.memoText(), key.memoText());
    EXPECT_TRUE(B::admitContract(*unit, other));
    // A refused admission records nothing.
    const B::ContractKey refused{experts, geometry(1), 0};
    // The repeat is the real check: a recorded refusal would make the second call return without
    // throwing, and `refusal` would then give "no error".
    EXPECT_NE(v4test::refusal([&] { B::admitContract(*unit, refused); }), "no error");
    EXPECT_NE(v4test::refusal([&] { B::admitContract(*unit, refused); }), "no error");
}

TEST_F(LayerUnit, TwoTokenHashStepsReadTheTokenTableOnce) {
    const auto unit = layerUnit(1);
    const B::Geometry g = geometry(1);
    const B::Widths widths = g.weightElementCounts();
    // The dense reads a binding submits: the second does not read the token table again.
    const auto requests = [&] { return unit->reads()->pipeline()->counters().kind(ReadKind::dense).requests; };
    // Returns the dense requests one binding adds. The counter belongs to the unit's pipeline and
    // keeps growing, so it is read before and after.
    const auto bind = [&](std::vector<std::int64_t> tokens) {
        const std::uint64_t before = requests();
        const B::ArtifactExecution execution =
            B::loadArtifactExecution(tokens, config.vocabularySize, unit, g, widths, {}, [] {});
        // Confirms that the binding took the token-hash route; otherwise the counts would say
        // nothing about the token table.
        EXPECT_TRUE(std::holds_alternative<DeepSeekV4Router::TokenHash>(execution.route));
        return requests() - before;
    };
    // The two steps bind different ids, {1, 2} and then {3}, so what is reused has to serve any
    // later step and not just a repeat of the same ids.
    const std::uint64_t first = bind({1, 2});
    const std::uint64_t second = bind({3});
    // If the first binding submits n dense requests, the second must submit n - 1: the table is
    // the one read that is saved.
    EXPECT_EQ(first, second + 1);
}

// Pins which check answers first as well as that it answers. Several cases pass a geometry that
// does not belong to the layer-2 unit, yet the expected message is about routing kind, token ids
// or a missing unit, so those checks must run before the units are compared.
TEST_F(LayerUnit, RefusesBeforeReadingAnyTensor) {
    const auto unit = layerUnit(2);
    const auto experts = expertUnit(2);
    // Same files as `experts`, separate object. The backend built from it is refused although its
    // contents are identical.
    const auto foreign = expertUnit(2);
    const auto backendBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& backend = *backendBackend;
    const auto foreignBackendBackend = v4test::unitExperts(unit, foreign);
    PipelinedRoutedExpertBackend& foreignBackend = *foreignBackendBackend;
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize;
    // Two rows, to match the two token ids the token-hash cases pass.
    const auto residual = v4test::seeded(31, {2, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const auto check = [] {};
    // Taken once the layer unit is open, so the final comparison counts only what the refused
    // calls open.
    const int opensAfterOpen = opens;
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"learnedEntryOverTokenHash",
         [&] { B::prefillLearnedPaged(residual, unit, experts, geometry(1), backend, std::nullopt, {}, check); },
         "the learned entry point cannot execute token-hash routing"},
        {"tokenHashEntryOverLearned",
         [&] {
             B::prefillTokenHashPaged(residual, {1, 2}, config.vocabularySize, unit, experts, geometry(2), backend,
                                      std::nullopt, {}, check);
         },
         "the token-hash entry point cannot execute learned routing"},
        {"tokenOutsideTheVocabulary",
         [&] {
             // The vocabulary size itself is the first id outside the range, since ids run from 0
             // up to but not including it.
             B::prefillTokenHashPaged(residual, {1, config.vocabularySize}, config.vocabularySize, unit, experts,
                                      geometry(1), backend, std::nullopt, {}, check);
         },
         "compressed token-hash ids must provide one value per row inside 0..<" +
             std::to_string(config.vocabularySize)},
        {"foreignBackend",
         [&] { B::prefillLearnedPaged(residual, unit, experts, geometry(2), foreignBackend, std::nullopt, {}, check); },
         "paged backend was not constructed from this compressed layer's expert unit"},
        {"noLayerUnit",
         [&] { B::prefillLearnedPaged(residual, nullptr, experts, geometry(2), backend, std::nullopt, {}, check); },
         "compressed layer execution requires its layer and expert units"},
        {"noExpertUnit",
         [&] {
             B::prefillTokenHashPaged(residual, {1, 2}, config.vocabularySize, unit, nullptr, geometry(1), backend,
                                      std::nullopt, {}, check);
         },
         "compressed layer execution requires its layer and expert units"},
        {"ratio128WithoutItsLayerUnit",
         [&] {
             // The expert unit here belongs to layer 2, not 3. The null layer unit has to be
             // reported before that mismatch can matter.
             L::prefillPaged(residual, nullptr, experts, L::Geometry::make(config, 3), backend, std::nullopt, {},
                             check);
         },
         "compressed layer execution requires its layer and expert units"},
        {"hashWindowWithoutItsExpertUnit",
         [&] {
             // The reverse of the case above: the layer unit is present and the expert unit is
             // null. The hash-window block has its own wording for this refusal.
             W::prefillPaged(residual, {1, 2}, config.vocabularySize, unit, nullptr, W::Geometry::make(config, 0),
                             backend, std::nullopt, {}, check);
         },
         "hash-window execution requires its layer and expert units"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v4test::refusal(c.call), c.message);
    }
    // No case may have opened another file through the layer unit's counted opener.
    EXPECT_EQ(opens, opensAfterOpen);
}

// A decode state is tied to the layer unit object it was made over. A second unit from the same
// folder is refused even though its tensors are the same.
TEST_F(LayerUnit, DecodeRefusesAStateOfAnotherUnitObject) {
    const auto unit = layerUnit(2);
    const auto sameFiles = layerUnit(2);
    const auto experts = expertUnit(2);
    const B::Geometry g = geometry(2);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize;
    // Rows 0 and 1 are the prompt and row 2 is the decode step, which fills the limit of 3
    // exactly.
    const auto input = v4test::seeded(47, {3, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const auto prompt = tensor::slice(input, {0, 0, 0}, {2, static_cast<int>(M), static_cast<int>(H)});
    const auto next = tensor::slice(input, {2, 0, 0}, {3, static_cast<int>(M), static_cast<int>(H)});
    const auto check = [] {};
    const auto state = *B::prefillLearnedPaged(prompt, unit, experts, g, paged, 3, {}, check).state;
    // Admitted first, so that the refused decode below has nothing left to read but tensors.
    B::admitContract(*sameFiles, B::ContractKey{experts, g, std::nullopt});
    const int before = opens;
    // Everything except the unit object is right: position 2 follows the two-row prompt, and the
    // experts, geometry and backend are those of the prefill. The message can therefore only be
    // about identity.
    EXPECT_EQ(
        v4test::refusal([&] { (void)B::decodeLearnedPaged(next, sameFiles, experts, g, paged, 2, state, {}, check); }),
        "ratio-four decode state has incompatible artifact identity");
    EXPECT_EQ(opens, before);
    // The same arguments with the original unit succeed, which shows that the refusal neither used
    // up the state nor damaged the backend.
    EXPECT_NO_THROW((void)B::decodeLearnedPaged(next, unit, experts, g, paged, 2, state, {}, check));
}

// One parameter set: `prompt` is the number of rows prefilled before the decodes. `name` becomes
// part of the test's name, where GoogleTest accepts only letters, digits and underscores.
struct UnitCase {
    const char* name;
    std::int64_t layer;
    int prompt;
};

// `LayerUnit` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class LayerUnitAgainstInMemory : public LayerUnit, public ::testing::WithParamInterface<UnitCase> {};

// Runs the same prompt and decodes through both forms, each with its own state. Feeding one form's
// state to the other would hide a difference in how the states are built, and the identity check
// ties a state to its form.
TEST_P(LayerUnitAgainstInMemory, SameRoutesValuesInBand) {
    const UnitCase c = GetParam();
    constexpr int decodes = 3;
    const bool hash = c.layer == 1;
    const auto unit = layerUnit(c.layer);
    const auto experts = expertUnit(c.layer);
    const B::Geometry g = geometry(c.layer);
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize, V = config.vocabularySize;
    // The total row count also serves as the position limit for both forms. A prompt of 9 with 3
    // decodes gives 12, so the last decode uses the last position.
    const int S = c.prompt + decodes;
    const auto input =
        v4test::seeded(300 + static_cast<std::uint32_t>(c.layer), {S, static_cast<int>(M), static_cast<int>(H)}, -1, 1)
            .array;
    std::vector<std::int64_t> tokens;
    // The remainder keeps ids inside 0..<V for any vocabulary size, and the step of 37 spreads
    // them out instead of using neighbouring table rows.
    for (int t = 0; t < S; ++t) tokens.push_back((t * 37 + 11) % V);
    // Half-open row range: `rows(p, p + 1)` is the single row a decode takes.
    const auto rows = [&](int first, int end) {
        return tensor::slice(input, {first, 0, 0}, {end, static_cast<int>(M), static_cast<int>(H)});
    };
    const std::vector<std::int64_t> promptTokens(tokens.begin(), tokens.begin() + c.prompt);
    const auto check = [] {};

    // The last argument asks for the learned-routing weights, hence the negation of `hash`.
    const B::Weights w = v4test::compressedIndexedWeights(artifactCheckpoint(), c.layer, !hash);
    // Empty for learned routing. The calls below dereference it only on the token-hash side of
    // each conditional, which is not evaluated for the learned cases.
    const std::optional<DeepSeekV4TokenExpertMap> map =
        hash ? std::optional(v4test::checkpointTokenMap(artifactCheckpoint(), c.layer)) : std::nullopt;
    // The resident backend is filled from the reference checkpoint, while the paged one reads the
    // expert unit's files. The comparison therefore covers the experts as well as the layer's own
    // weights.
    v4test::HostExpertBackend resident;
    v4test::fillCheckpointExperts(resident, artifactCheckpoint(), c.layer);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;

    auto memory = hash ? B::prefillTokenHashWithWeights(rows(0, c.prompt), promptTokens, *map, w, g, resident, S, check)
                       : B::prefillLearnedWithWeights(rows(0, c.prompt), w, g, resident, S, check);
    auto streamed =
        hash ? B::prefillTokenHashPaged(rows(0, c.prompt), promptTokens, V, unit, experts, g, paged, S, {}, check)
             : B::prefillLearnedPaged(rows(0, c.prompt), unit, experts, g, paged, S, {}, check);
    // Routes and attention indices are discrete choices and must match exactly; residual values
    // may differ slightly between the two forms.
    EXPECT_EQ(streamed.routing.ids, memory.routing.ids);
    EXPECT_EQ(streamed.attentionIndices, memory.attentionIndices);
    // The band is relative to the largest in-memory value: if that is 2, the largest difference
    // allowed is 0.0002.
    EXPECT_LE(v4test::relativeDifference(streamed.residual, memory.residual), 1e-4);
    // Fatal, because both states are dereferenced below.
    ASSERT_TRUE(streamed.state && memory.state);
    ASSERT_TRUE(streamed.state->artifactIdentity);
    // Compares pointers: the state has to name this very unit object, not an equal one.
    EXPECT_EQ(streamed.state->artifactIdentity->artifact, unit);
    B::State memoryState = *memory.state;
    B::State streamedState = *streamed.state;
    for (int step = 0; step < decodes; ++step) {
        SCOPED_TRACE(step);
        // Decode positions continue from the prompt: after 9 rows the three steps are 9, 10 and
        // 11, and the same number picks the input row and the token id.
        const int p = c.prompt + step;
        const std::int64_t token = tokens[static_cast<std::size_t>(p)];
        auto m = hash
                     ? B::decodeTokenHashWithWeights(rows(p, p + 1), token, *map, w, g, resident, p, memoryState, check)
                     : B::decodeLearnedWithWeights(rows(p, p + 1), w, g, resident, p, memoryState, check);
        auto u = hash ? B::decodeTokenHashPaged(rows(p, p + 1), token, V, unit, experts, g, paged, p, streamedState, {},
                                                check)
                      : B::decodeLearnedPaged(rows(p, p + 1), unit, experts, g, paged, p, streamedState, {}, check);
        EXPECT_EQ(u.routing.ids, m.routing.ids);
        EXPECT_LE(v4test::relativeDifference(u.residual, m.residual), 1e-4);
        // Each form continues from its own new state, so an error in a cache would carry into the
        // next step's comparison.
        memoryState = m.state;
        streamedState = u.state;
    }
    // A state made over the unit is refused by the in-memory decode, and the other way round.
    EXPECT_NE(v4test::refusal(
                  [&] { (void)B::decodeLearnedWithWeights(rows(S - 1, S), w, g, resident, S, streamedState, check); }),
              "no error");
    // After the prefill and the decodes, no expert tile may still be held.
    EXPECT_EQ(paged.heldTileCount(), 0);
}

TEST_F(LayerUnit, PagedDecodeBooksOneSetupAndOneCensusPerStreamedProjection) {
    // Replaced before `layerUnit` is called, because the fixture hands `phases` to the unit when
    // it opens it. A unit opened earlier would book into the old accounting.
    phases = std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(true));
    const auto unit = layerUnit(2);
    const auto experts = expertUnit(2);
    const B::Geometry g = geometry(2);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize;
    // Five rows: four for the prompt and one decode, with the limit of 5 leaving room for exactly
    // that.
    const auto input = v4test::seeded(41, {5, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const auto check = [] {};
    const auto prompt = tensor::slice(input, {0, 0, 0}, {4, static_cast<int>(M), static_cast<int>(H)});
    const auto state = *B::prefillLearnedPaged(prompt, unit, experts, g, paged, 5, {}, check).state;
    using Phase = DeepSeekV4PhaseAccounting::Phase;
    // Takes a new snapshot at each call, so the value saved before the decode does not move with
    // later bookings.
    const auto census = [&] { return phases->evalCensus()->snapshot()->counts; };
    // Baselines are read after the prefill, which books phases of its own; the checks below then
    // measure the decode alone.
    const auto setupsBefore = phases->bracket(Phase::layerArtifactSetup).count;
    const auto attentionBefore = phases->bracket(Phase::sparseAttention).count;
    const auto routingBefore = phases->bracket(Phase::routingSelect).count;
    const auto projectionsBefore = census().at(DeepSeekV4EvalSite::projection);
    const auto next = tensor::slice(input, {4, 0, 0}, {5, static_cast<int>(M), static_cast<int>(H)});
    (void)B::decodeLearnedPaged(next, unit, experts, g, paged, 4, state, {}, check);
    // One decode binds the layer's weights once, so exactly one setup is added.
    EXPECT_EQ(phases->bracket(Phase::layerArtifactSetup).count, setupsBefore + 1);
    // Seven block-FP8 matrices, five plain ones and the two halves of the grouped output.
    EXPECT_EQ(census().at(DeepSeekV4EvalSite::projection), projectionsBefore + 14);
    // Attention and routing need only have been booked at least once; how many brackets they use
    // is left open.
    EXPECT_GT(phases->bracket(Phase::sparseAttention).count, attentionBefore);
    EXPECT_GT(phases->bracket(Phase::routingSelect).count, routingBefore);
}

// A first decode counts its calls to `check`. The decode is then repeated with an exception thrown
// at the first call, the second and so on, and a last uninterrupted run is compared with the
// first. All runs start from the same const state.
TEST_F(LayerUnit, CancellationAtEveryCheckLeavesTheStateUsable) {
    const auto unit = layerUnit(2);
    const auto experts = expertUnit(2);
    const B::Geometry g = geometry(2);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize;
    const auto input = v4test::seeded(43, {5, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const auto prompt = tensor::slice(input, {0, 0, 0}, {4, static_cast<int>(M), static_cast<int>(H)});
    const auto next = tensor::slice(input, {4, 0, 0}, {5, static_cast<int>(M), static_cast<int>(H)});
    const auto state = *B::prefillLearnedPaged(prompt, unit, experts, g, paged, 5, {}, [] {}).state;
    int calls = 0;
    // The reference run: its callback only counts, so its output is what an undisturbed decode
    // gives.
    const auto expected = B::decodeLearnedPaged(next, unit, experts, g, paged, 4, state, {}, [&] { ++calls; });
    const std::vector<double> expectedValues = v4test::hostDoubles(expected.residual);
    // Guards the loop below: with no or very few checks it would pass while testing almost
    // nothing.
    ASSERT_GT(calls, 3);
    using Phase = DeepSeekV4PhaseAccounting::Phase;
    // Relies on the decode making the same number of checks each time. If it made fewer, the last
    // values of `k` would not throw and `EXPECT_THROW` would fail.
    for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE(k);
        int seen = 0;
        const auto setups = phases->bracket(Phase::layerArtifactSetup).count;
        EXPECT_THROW((void)B::decodeLearnedPaged(next, unit, experts, g, paged, 4, state, {},
                                                 [&] {
                                                     // `seen` starts at zero in each round, so with k = 3
                                                     // two checks pass and the third throws. The
                                                     // exception has to reach the caller still as a
                                                     // `std::runtime_error`.
                                                     if (++seen == k) throw std::runtime_error("cancelled");
                                                 }),
                     std::runtime_error);
        // The binding ran (and was booked) unless the cancellation came before it.
        EXPECT_LE(phases->bracket(Phase::layerArtifactSetup).count, setups + 1);
        // Checked after every cancellation, since tiles acquired before the throw must be given
        // back while the stack unwinds.
        EXPECT_EQ(paged.heldTileCount(), 0);
    }
    const auto again = B::decodeLearnedPaged(next, unit, experts, g, paged, 4, state, {}, [] {});
    // Exact equality and not a band: this is the same form with the same inputs, so any drift
    // would mean that a cancelled run left something behind.
    EXPECT_EQ(v4test::hostDoubles(again.residual), expectedValues);
    EXPECT_EQ(again.routing.ids, expected.routing.ids);
}

// Both ratio-4 kinds run with nine prompt rows. The learned one also runs with a single row, the
// shortest prompt, after which the decodes start at position 1.
INSTANTIATE_TEST_SUITE_P(Kinds, LayerUnitAgainstInMemory,
                         ::testing::Values(UnitCase{"ratio4TokenHash_9", 1, 9}, UnitCase{"ratio4Learned_9", 2, 9},
                                           UnitCase{"ratio4Learned_1", 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ratio-128 counterpart of the comparison above, with its refusals checked first in the same
// test because they share the opened units.
TEST_F(LayerUnit, Ratio128UnitFormAgainstInMemory) {
    namespace L = DeepSeekV4CompressedLearnedBlock;
    // Nine prompt rows and three decodes make S = 12, used as the row count and as the position
    // limit.
    constexpr int prompt = 9, decodes = 3, S = prompt + decodes;
    const auto unit = layerUnit(3);
    const auto experts = expertUnit(3);
    const L::Geometry g = L::Geometry::make(config, 3);
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize;
    const auto input = v4test::seeded(303, {S, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const auto rows = [&](int first, int end) {
        return tensor::slice(input, {first, 0, 0}, {end, static_cast<int>(M), static_cast<int>(H)});
    };
    const auto check = [] {};
    const L::Weights w = v4test::compressedLearnedWeights(artifactCheckpoint(), 3);
    v4test::HostExpertBackend resident;
    v4test::fillCheckpointExperts(resident, artifactCheckpoint(), 3);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    // A second object over the layer-3 expert files, so the backend made from it differs in
    // identity but not in content.
    const auto foreign = expertUnit(3);
    const auto foreignBackendBackend = v4test::unitExperts(unit, foreign);
    PipelinedRoutedExpertBackend& foreignBackend = *foreignBackendBackend;

    // The layer-2 experts do not belong with the layer-3 unit and geometry, and the contract check
    // reports that by itself, without any execution.
    EXPECT_EQ(v4test::refusal([&] { L::checkContract(*unit, *expertUnit(2), g); }),
              "layer manifest, expert unit, and compressed learned geometry do not share one identity");
    const int before = opens;
    EXPECT_EQ(v4test::refusal(
                  [&] { (void)L::prefillPaged(rows(0, prompt), unit, experts, g, foreignBackend, S, {}, check); }),
              "paged backend was not constructed from this learned layer's expert unit");
    EXPECT_EQ(opens, before);
    // False means that the key is already recorded. The only earlier call with this unit and these
    // experts is the refused prefill, so it had admitted the contract before it turned down the
    // backend. Moving the backend check ahead of admission would break this line.
    EXPECT_FALSE(L::admitContract(*unit, L::ContractKey{experts, g}));

    auto memory = L::prefillWithWeights(rows(0, prompt), w, g, resident, S, check);
    auto streamed = L::prefillPaged(rows(0, prompt), unit, experts, g, paged, S, {}, check);
    // As with the ratio-4 layers, expert ids must be equal while values may differ within the
    // relative band.
    EXPECT_EQ(streamed.routing.ids, memory.routing.ids);
    EXPECT_LE(v4test::relativeDifference(streamed.residual, memory.residual), 1e-4);
    ASSERT_TRUE(streamed.state && memory.state);
    // Copies that each form replaces after every step, so the two sequences stay independent.
    L::State memoryState = *memory.state;
    L::State streamedState = *streamed.state;
    // Positions 9, 10 and 11: each must follow the last one cached, so the loop cannot skip or
    // repeat one.
    for (int p = prompt; p < S; ++p) {
        SCOPED_TRACE(p);
        auto m = L::decodeWithWeights(rows(p, p + 1), w, g, resident, p, memoryState, check);
        auto u = L::decodePaged(rows(p, p + 1), unit, experts, g, paged, p, streamedState, {}, check);
        EXPECT_EQ(u.routing.ids, m.routing.ids);
        EXPECT_LE(v4test::relativeDifference(u.residual, m.residual), 1e-4);
        memoryState = m.state;
        streamedState = u.state;
    }
    // Covers the refused prefill as well as the successful steps that used `paged`: nothing may
    // stay held in it at the end.
    EXPECT_EQ(paged.heldTileCount(), 0);
}

}  // namespace
}  // namespace corvane
