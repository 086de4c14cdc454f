// The ratio-4 layer's entry points over its layer unit and a paged expert backend.
#include <string>
#include <utility>

#include "deepseek-v4/layers/CompressedIndexedBlockSteps.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/LayerUnitCall.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

namespace {

using tensor::array;

// What the ratio-4 kind's layer-unit call adds to its attention part.
struct Kind : steps::Attention, v4layers::CompressedUnitKind<Kind> {
    using Geometry = DeepSeekV4CompressedIndexedBlock::Geometry;
    using State = DeepSeekV4CompressedIndexedBlock::State;
    using Call = v4layers::LayerUnitCall<Geometry, State>;
    static constexpr const char* missingUnits = "compressed layer execution requires its layer and expert units";
    static constexpr const char* foreignBackend =
        "paged backend was not constructed from this compressed layer's expert unit";

    // The routing kind against the entry point, the residual and the token ids.
    static Widths checkCall(const Call& c) {
        // Whether token ids are present tells the two entry points apart: the learned ones pass
        // none, the token-hash ones always pass a vector. The two tests below therefore refuse a
        // geometry whose routing kind belongs to the other entry point, before any width or tensor
        // shape is looked at.
        const Geometry& g = c.geometry;
        if (!c.tokenIds && g.routingKind != RoutingKind::learned) {
            throw DeepSeekV4Error::unsupportedArchitecture("the learned entry point cannot execute token-hash routing");
        }
        if (c.tokenIds && g.routingKind != RoutingKind::tokenHash) {
            throw DeepSeekV4Error::unsupportedArchitecture("the token-hash entry point cannot execute learned routing");
        }
        // Computed ahead of the residual check, so a geometry whose widths are refused fails
        // first. The same widths are returned for the caller to hand to load.
        const Widths widths = g.weightElementCounts();
        // Has to come before the id check below, which reads residual.shape(0) as the row count.
        checkResidual(c.residual, g);
        if (c.tokenIds) {
            // A missing vocabulary becomes 0, which fails the `vocabulary >= 1` test, so it ends
            // in the same routing error as a bad id.
            const std::int64_t vocabulary = c.vocabularySize.value_or(0);
            bool valid = static_cast<std::int64_t>(c.tokenIds->size()) == c.residual.shape(0) && vocabulary >= 1;
            // Once false, `valid` stays false, so one bad id refuses the whole call. With three
            // rows and a vocabulary of 100, ids {5, 99, 0} pass, while {5, 99, 100} fail on the
            // last id and {5, 99} fail on the count.
            for (const std::int64_t id : *c.tokenIds) valid = valid && id >= 0 && id < vocabulary;
            if (!valid) {
                throw DeepSeekV4Error(
                    DeepSeekV4Error::Routing{"compressed token-hash ids must provide one value per row inside 0..<" +
                                             std::to_string(vocabulary)});
            }
        }
        return widths;
    }
    static void admit(const Call& c) {
        // Dereferences the layer unit, so it must be non-null by now. The key carries the
        // vocabulary size as given: absent for learned routing, present for token-hash routing,
        // which is the pairing loadWeights insists on.
        admitContract(*c.layerUnit, ContractKey{c.expertUnit, c.geometry, c.vocabularySize});
    }
    static ArtifactExecution load(const Call& c, const Widths& widths) {
        // The optional token ids choose the route inside: none means the correction bias is read,
        // otherwise the ids are joined with the unit's token table. `c.compute.step` goes along so
        // that the unit's reads can use it.
        return loadArtifactExecution(c.tokenIds, c.vocabularySize, c.layerUnit, c.geometry, widths, c.stream, c.check,
                                     c.compute.step);
    }
    // Returns a reference into `bound`, so the execution must outlive every use of the route.
    static const DeepSeekV4Router::Choice& route(const ArtifactExecution& bound) { return bound.route; }
};

using Entry = v4layers::LayerUnitEntry<Kind>;

}  // namespace

PrefillResult prefillTokenHashPaged(const array& residual, const std::vector<std::int64_t>& tokenIds,
                                    std::int64_t vocabularySize,
                                    const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                    const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                    std::optional<std::int64_t> positionLimit, tensor::StreamOrDevice stream,
                                    const CancellationCheck& checkCancellation, const DeepSeekV4LayerCompute& compute) {
    // The call is filled by position, so the order here must follow LayerUnitCall's fields. The
    // nullopt and nullptr after the position limit are the decode position and state, which a
    // prefill does not have.
    return Entry::prefill({residual, tokenIds, vocabularySize, layerUnit, expertUnit, geometry, experts, positionLimit,
                           std::nullopt, nullptr, stream, checkCancellation, compute});
}

PrefillResult prefillLearnedPaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                  const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                  std::optional<std::int64_t> positionLimit, tensor::StreamOrDevice stream,
                                  const CancellationCheck& checkCancellation, const DeepSeekV4LayerCompute& compute) {
    // The first two nullopts are the token ids and the vocabulary size. Leaving out the ids is
    // what makes checkCall demand learned routing, and loadWeights refuses a vocabulary size for a
    // learned layer.
    return Entry::prefill({residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts,
                           positionLimit, std::nullopt, nullptr, stream, checkCancellation, compute});
}

DecodeResult decodeTokenHashPaged(const array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                                  const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                  const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                  std::int64_t position, const State& state, tensor::StreamOrDevice stream,
                                  const CancellationCheck& checkCancellation, const DeepSeekV4LayerCompute& compute) {
    // The single id becomes a one-element vector, so checkCall accepts only a residual of exactly
    // one row. The nullopt after `experts` is the position limit, which belongs to prefills. The
    // state is passed by address and stays the caller's, so it has to live until the call returns.
    return Entry::decode({residual, std::vector<std::int64_t>{tokenId}, vocabularySize, layerUnit, expertUnit, geometry,
                          experts, std::nullopt, position, &state, stream, checkCancellation, compute});
}

DecodeResult decodeLearnedPaged(const array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                                PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                                tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                                const DeepSeekV4LayerCompute& compute) {
    // Combines the learned form (no ids, no vocabulary) with the decode form (no position limit,
    // but a position and a state).
    return Entry::decode({residual, std::nullopt, std::nullopt, layerUnit, expertUnit, geometry, experts, std::nullopt,
                          position, &state, stream, checkCancellation, compute});
}

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
