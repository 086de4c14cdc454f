/*
 * Gates a layer call on its two units and its backend before the call binds anything. A call
 * enters through checkLayerUnits, whose admit callback is where a kind's contract check runs, at
 * most once per recorded key through admitOnce.
 */
#include "deepseek-v4/layers/LayerUnitBinding.hpp"

#include "model-config/deepseek/DeepSeekV4Error.hpp"

namespace corvane::v4layers {

void checkUnitIdentity(const DeepSeekV4LayerArtifact& layerUnit, const DeepSeekV4ExpertUnit& expertUnit,
                       const LayerGeometryFields& identity, const std::string& message) {
    // Runs before the comparisons, so a zero size is reported as such even if the expert unit's
    // geometry has the same zero.
    if (identity.hiddenSize <= 0 || identity.sharedIntermediateSize <= 0 || identity.expertCount <= 0) {
        throw DeepSeekV4Error(DeepSeekV4Error::Experts{"hidden, intermediate, and expert dimensions must be positive"});
    }
    const DeepSeekV4ExpertGeometry& e = expertUnit.geometry();
    if (layerUnit.layer() != identity.layer || expertUnit.layer() != identity.layer ||
        layerUnit.unitID() != expertUnit.unitID() || layerUnit.sourceRepository() != expertUnit.sourceRepository() ||
        layerUnit.sourceRevision() != expertUnit.sourceRevision() || e.hiddenSize != identity.hiddenSize ||
        e.intermediateSize != identity.sharedIntermediateSize || e.expertCount != identity.expertCount) {
        throw DeepSeekV4Error(DeepSeekV4Error::Artifact{message});
    }
}

bool admitOnce(DeepSeekV4LayerArtifact& layerUnit, const std::string& keyText,
               const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit, const std::function<void()>& check) {
    // The expert unit is recorded with the admission, so a null one is refused before the memo is
    // consulted.
    if (!expertUnit) throw DeepSeekV4Error(DeepSeekV4Error::Artifact{"contract key names no expert unit"});
    return layerUnit.admitContract(keyText, {expertUnit}, check);
}

void checkLayerUnits(const std::shared_ptr<DeepSeekV4LayerArtifact>& layerUnit,
                     const std::shared_ptr<const DeepSeekV4ExpertUnit>& expertUnit,
                     const PipelinedRoutedExpertBackend& experts, std::int64_t layer, const char* missingUnits,
                     const char* foreignBackend, const std::function<void()>& admit) {
    if (!layerUnit || !expertUnit) throw DeepSeekV4Error(DeepSeekV4Error::Artifact{missingUnits});
    admit();
    // Containers are compared by address: a backend over a different object with equal contents is
    // refused. The layer is confirmed as served before its containers are asked for.
    if (!experts.serves(layer) || &experts.containers(layer) != expertUnit->containers().get()) {
        throw DeepSeekV4Error(DeepSeekV4Error::Experts{foreignBackend});
    }
}

}  // namespace corvane::v4layers
