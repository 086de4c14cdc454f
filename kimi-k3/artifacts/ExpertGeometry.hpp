// The routed-expert geometry of one uncoded published layer, derived from the headers of its
// three tile containers: expert count, input and intermediate widths, and each projection's
// bands per expert.
#pragma once

#include <map>
#include <optional>

#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane::PublishedArtifactLayout {

struct ExpertGeometry {
    std::int64_t experts = 0;
    std::int64_t latentSize = 0;        // w1 tile columns
    std::int64_t intermediateSize = 0;  // w2 tile columns
    std::map<ExpertProjection, std::int64_t> tilesPerExpert;
    std::map<ExpertProjection, std::int64_t> outFeaturesPerExpert;
    std::map<ExpertProjection, QuantizedTileContainer::Layout> layouts;

    // None for a dense layer. With a file access each header is opened as "<layer directory
    // name>/<file>" through its opener (the descriptor closed on every outcome). Refuses a coded
    // layer and containers that disagree (TinyK3Error configuration); header errors pass through.
    static std::optional<ExpertGeometry> derive(const LayerSource& source,
                                                const std::optional<ModelFileAccess>& fileAccess);
};

}  // namespace corvane::PublishedArtifactLayout
