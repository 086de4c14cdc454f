// The sliding-window hash layer bound to its published layer unit and routed-expert unit: the
// contract key that lets each admission run once per unit, the admission of the layer's tensor
// contract, what a step executes with (the token table, the plain tensors held for the step, and
// projections that read their matrices from the unit when called), and the prefill and decode over
// a paged expert backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::DeepSeekV4HashWindowBlock {

// The expert unit by object, never by content; the geometry and vocabulary size by value.
struct ContractKey {
    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit;
    Geometry geometry;
    std::int64_t vocabularySize = 0;

    friend bool operator==(const ContractKey& a, const ContractKey& b) {
        return a.expertUnit == b.expertUnit && a.geometry == b.geometry && a.vocabularySize == b.vocabularySize;
    }
    // The text the layer unit's admission memo is keyed by: equal keys give equal texts, and no
    // other layer kind's key gives the same text.
    std::string memoText() const;
};

// Built for one call and dropped after it.
struct LoadedArtifactExecution {
    DeepSeekV4TokenExpertMap tokenExpertMap;
    PlainWeights plain;
    Projections projections;
};

// Checks that the units and the geometry belong together and has the layer unit admit the tensor
// contract, reading no tensor; throws DeepSeekV4Error (configuration, experts, artifact) or the
// contract check's error.
void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::int64_t vocabularySize);

// loadWeights once per key and layer unit: true when it ran (and passed) now. A failed admission
// records nothing. The unit's lock is never held while the contract is checked.
bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key);

// The unit's memoised token table, the twelve plain tensors in field order, and the seven
// projections (nothing read for them yet).
LoadedArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                              const Geometry& geometry, const Widths& widths,
                                              std::int64_t vocabularySize, tensor::StreamOrDevice stream,
                                              const CancellationCheck& checkCancellation, OneTokenStep* step = nullptr);

// The layer-unit entry points (LayerUnitCall.hpp); before the units this kind checks the residual
// and the ids, after them the ids against the vocabulary and, for a decode, the position and state.
PrefillResult prefillPaged(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                           std::int64_t vocabularySize, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                           tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                           const DeepSeekV4LayerCompute& compute = {});
DecodeResult decodePaged(const tensor::array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                         const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                         const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                         PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                         tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                         const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4HashWindowBlock
