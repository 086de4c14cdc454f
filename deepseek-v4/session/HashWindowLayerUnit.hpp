// The sliding-window hash layer bound to its published layer unit and routed-expert unit, for the
// layer steps: the contract key that lets admission run once per unit, the admission of the
// layer's tensor contract, and what a step runs the layer's core with (the token-to-expert table,
// the plain tensors held for the step, and projections that read their matrices when called).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::DeepSeekV4HashWindowUnit {

using Geometry = DeepSeekV4HashWindowBlock::Geometry;

// The expert unit by object (kept alive by the key), the geometry and vocabulary by value.
struct ContractKey {
    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit;
    Geometry geometry;
    std::int64_t vocabularySize = 0;

    friend bool operator==(const ContractKey& a, const ContractKey& b) {
        return a.expertUnit == b.expertUnit && a.geometry == b.geometry && a.vocabularySize == b.vocabularySize;
    }
    // The text the layer unit's admission memo is keyed by; never equal to another kind's.
    std::string memoText() const;
};

// Checks that the layer unit, the expert unit and the geometry belong together and admits the
// layer's tensor contract against the unit's manifest, reading no tensor; throws DeepSeekV4Error
// (experts, artifact, configuration) or the contract check's error.
void loadWeights(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                 const Geometry& geometry, std::int64_t vocabularySize);

// loadWeights once per key and layer unit: true when it ran (and passed) now. A failure records
// nothing; the unit's lock is never held while the contract is checked.
bool admitContract(DeepSeekV4LayerArtifact& layerUnit, const ContractKey& key);

struct ArtifactExecution {
    DeepSeekV4TokenExpertMap map;
    DeepSeekV4HashWindowBlock::PlainWeights plain;
    DeepSeekV4HashWindowBlock::Projections projections;
};

// The unit's memoised token table, the twelve plain tensors and the seven projections (nothing
// read for them yet).
ArtifactExecution loadArtifactExecution(const std::shared_ptr<const DeepSeekV4LayerArtifact>& layerUnit,
                                        const Geometry& geometry, const DeepSeekV4HashWindowBlock::Widths& widths,
                                        std::int64_t vocabularySize, tensor::StreamOrDevice stream,
                                        const DeepSeekV4HashWindowBlock::CancellationCheck& checkCancellation);

}  // namespace corvane::DeepSeekV4HashWindowUnit
