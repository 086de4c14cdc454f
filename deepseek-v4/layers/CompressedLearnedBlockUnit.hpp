// The ratio-128 V4 layer bound to its published layer unit and routed-expert unit: the contract
// key and its admission once per unit, the plain tensors and streamed projections a step runs with,
// and the prefill and decode over a paged expert backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/layers/CompressedLearnedBlockSteps.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::DeepSeekV4CompressedLearnedBlock {

// The expert unit by object, never by content; the geometry by value.
struct ContractKey {
    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit;
    Geometry geometry;

    friend bool operator==(const ContractKey& a, const ContractKey& b) {
        return a.expertUnit == b.expertUnit && a.geometry == b.geometry;
    }
    // Never equal to another layer kind's text.
    std::string memoText() const;
};

// The fifteen plain tensors a step holds: the shared twelve, the compressor's positional bias and
// norm, and the router's correction bias.
struct PlainWeights : v4layers::LayerPlainTensors {
    tensor::array compressorPositionalBias = tensor::array(0.0f);
    tensor::array compressorNorm = tensor::array(0.0f);
    tensor::array correctionBias = tensor::array(0.0f);
};

struct ArtifactExecution {
    PlainWeights plain;
    Projections projections;
};

// The identity and tensor-contract check of the layer's units; reads no tensor.
void checkContract(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                   const Geometry& geometry);
// checkContract once per key and layer unit: true when it ran now. A failure records nothing.
bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key);
ArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const Widths& widths, tensor::StreamOrDevice stream,
                                        const CancellationCheck& checkCancellation, OneTokenStep* step = nullptr);

// The layer-unit entry points (LayerUnitCall.hpp); before the units this kind checks the residual.
PrefillResult prefillPaged(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                           const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                           PipelinedRoutedExpertBackend& experts, std::optional<std::int64_t> positionLimit,
                           tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                           const DeepSeekV4LayerCompute& compute = {});
DecodeResult decodePaged(const tensor::array& residual, const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                         const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const Geometry& geometry,
                         PipelinedRoutedExpertBackend& experts, std::int64_t position, const State& state,
                         tensor::StreamOrDevice stream, const CancellationCheck& checkCancellation,
                         const DeepSeekV4LayerCompute& compute = {});

}  // namespace corvane::DeepSeekV4CompressedLearnedBlock
