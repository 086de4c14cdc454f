// The weight-dependent part of a stated-scale run's floor, measured from the translated layer
// manifests and the expert containers' headers alone, before the weight source opens a file's
// weights: the widest resident layer (as the weight source will count it) and the size of one
// routed-expert pool slot (the largest single expert read at the run's fetch granularity).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kimi-k3/streams/FetchGranularity.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

namespace corvane {

struct K3ManifestFloor {
    std::uint64_t widestResidentLayerBytes = 0;
    // 0 when no layer has expert containers.
    std::uint64_t expertSlotBytes = 0;

    // Loads every layer manifest of `layersDirectory` (digests checked as at every load) and
    // measures it; reads no tensor. Throws the loader's errors and TinyK3Error (configuration).
    static K3ManifestFloor measure(const std::string& layersDirectory, const TinyK3Config& config,
                                   FetchGranularity granularity, const std::optional<ModelFileAccess>& fileAccess,
                                   const CodedDecodeResources* decodeResources);

    // `expertSlotBytes` times `slots`; saturates at 2^64 - 1.
    std::uint64_t expertPoolBytes(std::int64_t slots) const;
};

}  // namespace corvane
