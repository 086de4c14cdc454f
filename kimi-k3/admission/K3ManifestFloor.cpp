/*
 * Reduces a folder of layer manifests to the memory figures a run cannot go below. The layers are
 * loaded once, then used twice: singly for the widest resident layer, and together for the read
 * arena plan.
 */
#include "kimi-k3/admission/K3ManifestFloor.hpp"

#include <algorithm>
#include <set>

#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

K3ManifestFloor K3ManifestFloor::measure(const std::string& layersDirectory, const TinyK3Config& config,
                                         ExpertFetchGranularity granularity,
                                         const std::optional<ModelFileAccess>& fileAccess,
                                         const CodedDecodeResources* decodeResources) {
    const std::vector<FlagshipLayerStreams> layers = PublishedArtifactLayout::loadLayerManifests(
        layersDirectory, fileAccess, decodeResources, TileDigestPolicy::verifyEveryLoad());
    K3ManifestFloor floor;
    for (const FlagshipLayerStreams& layer : layers) {
        // The names the weight source serves of this layer, measured as its census measures them.
        std::vector<std::string> names = ArtifactWeightSource::attentionTensorNames(config, layer.layer);
        // A layer that lists any expert containers is asked for its feed-forward names as an
        // expert layer, one without as a dense layer.
        const std::vector<std::string> feedForward =
            ArtifactWeightSource::feedForwardTensorNames(config, layer.layer, !layer.containers.empty());
        names.insert(names.end(), feedForward.begin(), feedForward.end());
        const auto bytes = ArtifactWeightSource::measureLayerBytes(layer.deterministic,
                                                                   std::set<std::string>(names.begin(), names.end()));
        // A maximum, not a sum: layers of 3, 7 and 5 bytes give 7, and no layers leave 0.
        floor.widestResidentLayerBytes = std::max(floor.widestResidentLayerBytes, bytes.residentBytes);
    }
    floor.readArena = K3ReadArenaPlan::of(layers, granularity, config.numExpertsPerToken);
    return floor;
}

}  // namespace corvane
