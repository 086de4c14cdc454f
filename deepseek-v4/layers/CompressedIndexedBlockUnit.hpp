// The ratio-4 compressed V4 layer bound to its published layer unit and routed-expert unit: the
// contract key that lets each admission run once per unit, the admission of the layer's tensor
// contract, and what a step executes with (route material, the plain tensors held for the step, and
// projections that read their matrices from the unit when called).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::DeepSeekV4CompressedIndexedBlock {

// Keys compare the expert unit by object, never by content; holding it keeps its address from
// being reused by another unit while the key is remembered.
struct ContractKey {
    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit;
    Geometry geometry;
    std::optional<std::int64_t> vocabularySize;

    friend bool operator==(const ContractKey& a, const ContractKey& b) {
        return a.expertUnit == b.expertUnit && a.geometry == b.geometry && a.vocabularySize == b.vocabularySize;
    }
    // The text the layer unit's admission memo is keyed by: equal keys give equal texts.
    std::string memoText() const;
};

// The sixteen plain tensors a step holds: the shared twelve and the two compressors' positional
// biases and norms.
struct PlainWeights : v4layers::LayerPlainTensors {
    tensor::array compressorPositionalBias = tensor::array(0.0f);
    tensor::array compressorNorm = tensor::array(0.0f);
    tensor::array indexCompressorPositionalBias = tensor::array(0.0f);
    tensor::array indexCompressorNorm = tensor::array(0.0f);
};

struct ArtifactExecution {
    DeepSeekV4Router::Choice route;
    PlainWeights plain;
    Projections projections;
};

// Admits the layer's tensor contract against the unit's manifest, reading no tensor; throws
// DeepSeekV4Error (experts, artifact, routing, configuration) or the contract check's error.
void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::optional<std::int64_t> vocabularySize);

// loadWeights once per key and layer unit: true when it ran (and passed) now, false when the key
// had been admitted before. A failed admission records nothing. The unit's lock is never held
// while the contract is checked.
bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key);

// Route material (the correction bias without token ids, else the unit's memoised token table),
// the plain tensors in field order, and the thirteen projections (nothing read for them yet).
ArtifactExecution loadArtifactExecution(const std::optional<std::vector<std::int64_t>>& tokenIds,
                                        std::optional<std::int64_t> vocabularySize,
                                        const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const Widths& widths, tensor::StreamOrDevice stream,
                                        const CancellationCheck& checkCancellation, OneTokenStep* step = nullptr);

// The layer-unit entry points (LayerUnitCall.hpp) with the caller's cancellation check; before
// the units this kind checks the routing kind against the entry point, the residual and the ids.
PrefillResult prefillTokenHashPaged(const tensor::array& residual, const std::vector<std::int64_t>& tokenIds,
                                    std::int64_t vocabularySize,
                                    const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                    const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                    const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                    std::optional<std::int64_t> positionLimit, tensor::StreamOrDevice stream,
                                    const CancellationCheck& checkCancellation,
                                    const DeepSeekV4LayerCompute& compute = {});
PrefillResult prefillLearnedPaged(const tensor::array& residual,
                                  const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                  const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                  std::optional<std::int64_t> positionLimit, tensor::StreamOrDevice stream,
                                  const CancellationCheck& checkCancellation,
                                  const DeepSeekV4LayerCompute& compute = {});
DecodeResult decodeTokenHashPaged(const tensor::array& residual, std::int64_t tokenId, std::int64_t vocabularySize,
                                  const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                  const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                                  const Geometry& geometry, PipelinedRoutedExpertBackend& experts,
                                  std::int64_t position, const State& state, tensor::StreamOrDevice stream,
                                  const CancellationCheck& checkCancellation,
                                  const DeepSeekV4LayerCompute& compute = {});
DecodeResult decodeLearnedPaged(const tensor::array& residual,
                                const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                                const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                                PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                                tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                                const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4CompressedIndexedBlock
