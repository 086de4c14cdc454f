// The sliding-window hash layer over its layer unit: contract admission (refusals, once per key),
// the token table read once per unit, and the refusals that come before any read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace W = DeepSeekV4HashWindowBlock;

// Adds the layer-0 geometry and the sizes the tests below share. The members read `config`, which
// belongs to the base fixture and so is bound before they are initialized. `M` and `H` are
// narrowed to int because they go into tensor shapes and slice bounds, while `V` stays 64-bit as a
// token id bound.
struct HashWindowUnit : v4test::LayerUnit {
    const W::Geometry g = W::Geometry::make(config, 0);
    const std::int64_t V = config.vocabularySize;
    const int M = static_cast<int>(config.hyperConnectionMultiplicity);
    const int H = static_cast<int>(config.hiddenSize);
};

TEST_F(HashWindowUnit, AdmissionRefusals) {
    const auto unit = layerUnit(0);
    const auto experts = expertUnit(0);
    const auto otherExperts = expertUnit(1);
    // A copy that differs from the admitted geometry in one field, so its refusal can come from
    // nothing else.
    W::Geometry noShared = g;
    noShared.sharedIntermediateSize = 0;
    struct Case {
        const char* name;
        // The case holds a reference, so the shared pointers above have to outlive the table.
        const DeepSeekV4ExpertUnit& experts;
        W::Geometry geometry;
        std::int64_t vocabulary;
        std::string message;
    };
    // The first case is the control. `refusal` returns "no error" when nothing is thrown, which
    // lets one comparison cover admission and refusal alike.
    const Case cases[] = {
        {"admits", *experts, g, V, "no error"},
        {"noSharedExpert", *experts, noShared, V, "hidden, intermediate, and expert dimensions must be positive"},
        {"expertUnitOfAnotherLayer", *otherExperts, g, V,
         "layer manifest, expert unit, and hash-window geometry do not share one identity"},
        {"noVocabulary", *experts, g, 0, "hash-window vocabulary size must be positive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v4test::refusal([&] { W::loadWeights(*unit, c.experts, c.geometry, c.vocabulary); }), c.message);
    }
}

TEST_F(HashWindowUnit, AdmitsOncePerKeyAndReadsTheTokenTableOnce) {
    const auto unit = layerUnit(0);
    const auto experts = expertUnit(0);
    const W::ContractKey key{experts, g, V};
    // `admitContract` returns true when it records a key and false when the key is already there.
    // The second key is a separate temporary with the same expert object, geometry and vocabulary,
    // so the match is on contents and not on the key's address.
    EXPECT_TRUE(W::admitContract(*unit, key));
    EXPECT_FALSE(W::admitContract(*unit, W::ContractKey{experts, g, V}));
    // Opening the same files again gives a different expert unit object. Its key text differs too,
    // so the earlier admission does not cover it and it is admitted as new.
    const W::ContractKey sameFiles{expertUnit(0), g, V};
    EXPECT_NE(sameFiles.memoText(), key.memoText());
    EXPECT_TRUE(W::admitContract(*unit, sameFiles));
    // A refused admission records nothing: it is refused again.
    const W::ContractKey refused{experts, g, 0};
    // Asked twice on purpose: had the first refusal been recorded, the second call would return
    // quietly and `refusal` would give "no error".
    EXPECT_NE(v4test::refusal([&] { W::admitContract(*unit, refused); }), "no error");
    EXPECT_NE(v4test::refusal([&] { W::admitContract(*unit, refused); }), "no error");

    const W::Widths widths = g.weightElementCounts();
    // The dense reads a binding submits: the second does not read the token table again.
    const auto requests = [&] { return unit->reads()->pipeline()->counters().kind(ReadKind::dense).requests; };
    // The pipeline's counter runs on across bindings, so the cost of one binding is the difference
    // around the call.
    const auto bind = [&] {
        const std::uint64_t before = requests();
        (void)W::loadArtifactExecution(unit, g, widths, V, {}, [] {});
        return requests() - before;
    };
    const std::uint64_t first = bind();
    const std::uint64_t second = bind();
    // Exactly one request is saved: if the first binding submits n dense reads, the second submits
    // n - 1. Equal counts would mean the table was read again, and a larger gap that something
    // else was kept as well.
    EXPECT_EQ(first, second + 1);
}

TEST_F(HashWindowUnit, RefusesBeforeReadingAnyTensor) {
    const auto unit = layerUnit(0);
    // `sameFiles` and `foreign` come from the same folder as `unit` and `experts` but are separate
    // objects, which is what the identity cases below depend on.
    const auto sameFiles = layerUnit(0);
    const auto experts = expertUnit(0);
    const auto foreign = expertUnit(0);
    const auto pagedBackend = v4test::unitExperts(unit, experts);
    PipelinedRoutedExpertBackend& paged = *pagedBackend;
    // This backend runs over the same unit's reads as `paged` and differs only in the expert unit
    // object it was built from.
    const auto foreignBackendBackend = v4test::unitExperts(unit, foreign);
    PipelinedRoutedExpertBackend& foreignBackend = *foreignBackendBackend;
    // Three rows: rows 0 and 1 become the prompt and row 2 the next step. Slice bounds are
    // half-open.
    const auto input = v4test::seeded(61, {3, M, H}, -1, 1).array;
    const auto prompt = tensor::slice(input, {0, 0, 0}, {2, M, H});
    const auto next = tensor::slice(input, {2, 0, 0}, {3, M, H});
    const auto check = [] {};
    // The limit of 3 holds the two prompt positions and one decode, so position 2 is the only one
    // that can follow this state.
    const W::State state = *W::prefillPaged(prompt, {1, 2}, V, unit, experts, g, paged, 3, {}, check).state;
    v4test::HostExpertBackend resident;
    v4test::fillCheckpointExperts(resident, v4test::artifactCheckpoint(), 0);
    const W::Weights weights = v4test::hashWindowWeights(v4test::artifactCheckpoint(), 0);
    const W::State memoryState =
        *W::prefillWithWeights(prompt, {1, 2}, v4test::checkpointTokenMap(v4test::artifactCheckpoint(), 0), weights, g,
                               resident, 3, check)
             .state;
    // Admitted beforehand, so the case that decodes through `sameFiles` is refused for its state
    // and not during a first admission.
    W::admitContract(*sameFiles, W::ContractKey{experts, g, V});
    // Taken after the setup has opened its units, so a later change in the count can come only
    // from the calls in the table.
    const int before = opens;
    const std::string incompatible = "hash-window decode state has incompatible geometry or artifact identity";
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // Each case spoils one argument of a call that is otherwise valid. `V` is the first id outside
    // 0..<V, a limit of 1 cannot hold a two-row prompt, and position 1 lies behind a state that
    // already holds positions 0 and 1.
    const Case cases[] = {
        {"oneTokenIdPerRow", [&] { (void)W::prefillPaged(prompt, {1}, V, unit, experts, g, paged, 3, {}, check); },
         "hash-window residual must be nonempty [sequence, multiplicity, hidden] with one token id per row"},
        {"foreignBackend",
         [&] {
             (void)W::prefillPaged(prompt, {1, 2}, V, unit, experts, g, foreignBackend, 3, {}, check);
         },
         "paged backend was not constructed from this layer's validated expert unit"},
        {"promptTokenOutsideTheVocabulary",
         [&] {
             (void)W::prefillPaged(prompt, {1, V}, V, unit, experts, g, paged, 3, {}, check);
         },
         "hash-window token ids must be inside 0..<" + std::to_string(V)},
        {"limitAboveTheMaximum",
         [&] {
             (void)W::prefillPaged(prompt, {1, 2}, V, unit, experts, g, paged, g.maximumPositionCount + 1, {}, check);
         },
         "decode position limit " + std::to_string(g.maximumPositionCount + 1) +
             " must contain the prompt and not exceed " + std::to_string(g.maximumPositionCount)},
        {"limitBelowThePrompt",
         [&] {
             (void)W::prefillPaged(prompt, {1, 2}, V, unit, experts, g, paged, 1, {}, check);
         },
         "decode position limit 1 must contain the prompt and not exceed " + std::to_string(g.maximumPositionCount)},
        {"decodeTokenOutsideTheVocabulary",
         [&] { (void)W::decodePaged(next, V, V, unit, experts, g, paged, 2, state, {}, check); },
         "hash-window token id must be inside 0..<" + std::to_string(V)},
        {"decodeOutOfOrder", [&] { (void)W::decodePaged(next, 3, V, unit, experts, g, paged, 1, state, {}, check); },
         "decode position 1 does not follow cache position 2"},
        {"stateOfAnotherUnitObject",
         [&] { (void)W::decodePaged(next, 3, V, sameFiles, experts, g, paged, 2, state, {}, check); }, incompatible},
        {"stateMadeInMemory",
         [&] { (void)W::decodePaged(next, 3, V, unit, experts, g, paged, 2, memoryState, {}, check); }, incompatible},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v4test::refusal(c.call), c.message);
    }
    EXPECT_EQ(opens, before);
    // A refused call must not leave expert tiles held in the backend either.
    EXPECT_EQ(paged.heldTileCount(), 0);
    // The state the refused decodes were given still decodes.
    EXPECT_NO_THROW((void)W::decodePaged(next, 3, V, unit, experts, g, paged, 2, state, {}, check));
}

}  // namespace
}  // namespace corvane
