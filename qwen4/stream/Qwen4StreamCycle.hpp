// The cycle of the Qwen4 weight stream: every item a pass needs that the residency does not pin,
// in the order the pass takes them (each layer's dense tensors by layer index, the final mixer,
// then the output head in windows of tiles), with the bytes each item is charged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/stream/Qwen4StreamSchedule.hpp"

namespace corvane {

struct Qwen4StreamCycle {
    // What the cycle is built from: the model's per-layer and final-mixer tensor-name lists
    // (layer i's list at place i, the plan numbering its layers 0, 1, 2, ...), the manifest that
    // gives their byte counts, the head's tile count and stride, and what the residency pins.
    struct Sources {
        const Qwen4Manifest* manifest = nullptr;
        const std::vector<std::vector<std::string>>* layerTensorNames = nullptr;
        const std::vector<std::string>* finalMixerTensorNames = nullptr;
        std::int64_t headTileCount = 0;
        std::int64_t headTileStride = 0;
        bool pinsLayerDense = false;  // the final mixer is pinned with the layers
        bool pinsHead = false;
    };

    std::vector<Qwen4StreamItem> items;
    std::vector<std::int64_t> itemBytes;  // one per item, never negative
    std::int64_t firstHeadItem = 0;       // the number of layer and final-mixer items

    // Throws Qwen4Error (configuration) "a head window of N tiles" for a width below 1, Qwen4Error
    // (artifact) "the manifest has no tensor NAME" for a name the manifest does not list, and
    // Qwen4Error (artifact) for byte counts that leave 64 bits or a negative head geometry.
    static Qwen4StreamCycle build(const Sources& sources, std::int64_t headWindowTiles);

    // The sum of itemBytes, saturating at UINT64_MAX.
    std::uint64_t bytes() const;
    friend bool operator==(const Qwen4StreamCycle&, const Qwen4StreamCycle&) = default;
};

}  // namespace corvane
