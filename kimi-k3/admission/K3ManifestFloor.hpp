// The weight-dependent part of a stated-scale run's floor, measured from the translated layer
// manifests and the expert containers' headers alone, before the weight source opens a file's
// weights: the widest resident layer (as the weight source will count it) and the terms of the
// run's read arena (routed reads of a layer, dense reads of a layer, a global piece).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kimi-k3/source/K3ReadArenaPlan.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

struct K3ManifestFloor {
    std::uint64_t widestResidentLayerBytes = 0;
    K3ReadArenaPlan readArena;

    // Loads every layer manifest of `layersDirectory` (digests checked as at every load) and
    // measures it; reads no tensor. Throws the loader's errors and TinyK3Error (configuration).
    static K3ManifestFloor measure(const std::string& layersDirectory, const TinyK3Config& config,
                                   ExpertFetchGranularity granularity, const std::optional<ModelFileAccess>& fileAccess,
                                   const CodedDecodeResources* decodeResources);
};

}  // namespace corvane
