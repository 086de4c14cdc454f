// The compressed layers' entry points checking a run's execution control, as the session calls them:
// the same results as with a check that never stops while nothing is cancelled; once cancelled, a
// cancellation error after the checks that need no tensor, with the setup booked, no slot leased
// and the caller's state usable.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "deepseek-v4/execution/DeepSeekV4ExecutionControl.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockUnit.hpp"
#include "deepseek-v4/layers/tests/LayerUnitFixture.hpp"
#include "platform/errors/CancellationError.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace B = DeepSeekV4CompressedIndexedBlock;
namespace L = DeepSeekV4CompressedLearnedBlock;

struct ControlledLayers : v4test::LayerUnit {
    const std::int64_t M = config.hyperConnectionMultiplicity, H = config.hiddenSize, V = config.vocabularySize;
    // Takes rows first up to but not including end along the sequence axis and keeps the other two
    // axes whole, so rows(input, 5, 6) is a single row that still has three dimensions.
    tensor::array rows(const tensor::array& input, int first, int end) const {
        return tensor::slice(input, {first, 0, 0}, {end, static_cast<int>(M), static_cast<int>(H)});
    }
    // The count keeps growing while a test runs, so a test compares it with a value read just
    // before the calls it measures.
    std::int64_t setups() const { return phases->bracket(DeepSeekV4PhaseAccounting::Phase::layerArtifactSetup).count; }
};

TEST_F(ControlledLayers, SameResultsThenCancelledWithTheStateKept) {
    // Six rows serve as five prompt rows and one row to decode at position 5, and tokens[5] is the
    // id that belongs to that last row.
    const auto input = v4test::seeded(71, {6, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const std::vector<std::int64_t> tokens = {3, 9, 4, 1, 7, 2};
    const std::vector<std::int64_t> prompt(tokens.begin(), tokens.begin() + 5);
    const auto doNothing = [] {};

    // Layer 1 goes through the token-hash entry points, layer 2 through the learned ones of the
    // same block, and layer 3 through the other block, whose state type differs.
    for (const std::int64_t layer : {1, 2, 3}) {
        SCOPED_TRACE(layer);
        const auto unit = layerUnit(layer);
        const auto experts = expertUnit(layer);
        const auto pagedBackend = v4test::unitExperts(unit, experts);
        PipelinedRoutedExpertBackend& paged = *pagedBackend;
        const auto first = rows(input, 0, 5);
        const auto next = rows(input, 5, 6);
        // prefill fills the one that fits the layer and decode dereferences it unchecked, so a
        // prefill must have succeeded before the first decode.
        std::optional<B::State> ratio4State;
        std::optional<L::State> ratio128State;
        using Out = std::pair<tensor::array, std::vector<std::vector<std::int64_t>>>;
        const auto prefill = [&](const std::function<void()>& check) -> Out {
            if (layer == 3) {
                auto r = L::prefillPaged(first, unit, experts, L::Geometry::make(config, 3), paged, 6, {}, check);
                ratio128State = r.state;
                return {r.residual, r.routing.ids};
            }
            const B::Geometry g = geometry(layer);
            auto r = layer == 1 ? B::prefillTokenHashPaged(first, prompt, V, unit, experts, g, paged, 6, {}, check)
                                : B::prefillLearnedPaged(first, unit, experts, g, paged, 6, {}, check);
            // The state is stored only after the call has returned, so a prefill that throws
            // leaves the one from the last successful prefill in place.
            ratio4State = r.state;
            return {r.residual, r.routing.ids};
        };
        const auto decode = [&](const std::function<void()>& check) -> Out {
            if (layer == 3) {
                auto r = L::decodePaged(next, unit, experts, L::Geometry::make(config, 3), paged, 5, *ratio128State, {},
                                        check);
                return {r.residual, r.routing.ids};
            }
            const B::Geometry g = geometry(layer);
            // The state in the result is not stored back, so repeated decodes start at position 5
            // from the same prefill state.
            auto r = layer == 1 ? B::decodeTokenHashPaged(next, tokens[5], V, unit, experts, g, paged, 5, *ratio4State,
                                                          {}, check)
                                : B::decodeLearnedPaged(next, unit, experts, g, paged, 5, *ratio4State, {}, check);
            return {r.residual, r.routing.ids};
        };

        const auto control = std::make_shared<DeepSeekV4ExecutionControl>(nullptr);
        const std::function<void()> controlled = DeepSeekV4ExecutionControl::cancellationCheck(control);
        const Out plainPrefill = prefill(doNothing);
        const Out plainDecode = decode(doNothing);
        // This replaces the stored state, so the controlled decode runs on what the controlled
        // prefill built, and its equality with the plain decode covers that state too.
        const Out controlledPrefill = prefill(controlled);
        const Out controlledDecode = decode(controlled);
        EXPECT_EQ(v4test::hostDoubles(controlledPrefill.first), v4test::hostDoubles(plainPrefill.first));
        EXPECT_EQ(controlledPrefill.second, plainPrefill.second);
        EXPECT_EQ(v4test::hostDoubles(controlledDecode.first), v4test::hostDoubles(plainDecode.first));
        EXPECT_EQ(controlledDecode.second, plainDecode.second);

        // The check made earlier is tied to this control, so cancelling here makes the same
        // function throw in the calls that follow.
        control->cancel("generation stopped");
        const auto setupsBefore = setups();
        EXPECT_THROW((void)prefill(controlled), CancellationError);
        EXPECT_THROW((void)decode(controlled), CancellationError);
        // The binding checks first, so both were booked as setup though they read nothing.
        EXPECT_EQ(setups(), setupsBefore + 2);
        EXPECT_EQ(paged.heldTileCount(), 0);
        // The state the refused decode was given still decodes to the same row.
        const Out again = decode(doNothing);
        EXPECT_EQ(v4test::hostDoubles(again.first), v4test::hostDoubles(plainDecode.first));
    }
}

TEST_F(ControlledLayers, ChecksThatNeedNoTensorComeBeforeTheCancellation) {
    const auto unit = layerUnit(2);
    const auto experts = expertUnit(2);
    // A second expert unit of the same layer: the backend built from it is refused although the
    // layer number agrees.
    const auto foreign = expertUnit(2);
    const auto ratio128Unit = layerUnit(3);
    const auto ratio128Experts = expertUnit(3);
    const auto foreignBackendBackend = v4test::unitExperts(unit, foreign);
    PipelinedRoutedExpertBackend& foreignBackend = *foreignBackendBackend;
    const auto residual = v4test::seeded(73, {2, static_cast<int>(M), static_cast<int>(H)}, -1, 1).array;
    const auto control = std::make_shared<DeepSeekV4ExecutionControl>(nullptr);
    // Cancelling before the first call means each refusal below must come from a check that runs
    // ahead of the cancellation check; otherwise the message would be the cancellation's.
    control->cancel("generation stopped");
    const std::function<void()> check = DeepSeekV4ExecutionControl::cancellationCheck(control);
    // Read after the units and the backend exist, so that it covers just the three calls below.
    const int before = opens;
    // Two things are wrong at once here, the token-hash geometry of layer 1 and the foreign
    // backend, and the geometry is reported first.
    EXPECT_EQ(v4test::refusal([&] {
                  (void)B::prefillLearnedPaged(residual, unit, experts, geometry(1), foreignBackend, 4, {}, check);
              }),
              "the learned entry point cannot execute token-hash routing");
    EXPECT_EQ(v4test::refusal([&] {
                  (void)B::prefillLearnedPaged(residual, unit, experts, geometry(2), foreignBackend, 4, {}, check);
              }),
              "paged backend was not constructed from this compressed layer's expert unit");
    // The backend was built over layer 2's unit, so layer 3's experts cannot match it.
    EXPECT_EQ(v4test::refusal([&] {
                  (void)L::prefillPaged(residual, ratio128Unit, ratio128Experts, L::Geometry::make(config, 3),
                                        foreignBackend, 4, {}, check);
              }),
              "paged backend was not constructed from this learned layer's expert unit");
    EXPECT_EQ(opens, before);
}

}  // namespace
}  // namespace corvane
