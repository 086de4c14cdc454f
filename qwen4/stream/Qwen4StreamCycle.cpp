// Building the stream cycle from the tensor-name lists, the manifest and the head geometry.
#include "qwen4/stream/Qwen4StreamCycle.hpp"

#include <algorithm>
#include <limits>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

Qwen4Error artifact(const std::string& message) { return Qwen4Error(Qwen4Error::Artifact{message}); }

// Adds up the manifest's byte counts; an empty list gives 0. The sign is tested before the
// addition, so a negative count cannot quietly lower the total.
std::int64_t sumOfBytes(const Qwen4Manifest& manifest, const std::vector<std::string>& names, const std::string& what) {
    std::int64_t total = 0;
    for (const auto& name : names) {
        const std::int64_t bytes = manifest.tensor(name).bytes;
        if (bytes < 0 || __builtin_add_overflow(total, bytes, &total)) {
            throw artifact("the stream bytes of " + what + " leave 64 bits");
        }
    }
    return total;
}

}  // namespace

Qwen4StreamCycle Qwen4StreamCycle::build(const Sources& sources, std::int64_t headWindowTiles) {
    // A width of 0 would leave the window loop below standing still, so it is refused before
    // anything is built.
    if (headWindowTiles < 1) {
        throw Qwen4Error::configuration("a head window of " + std::to_string(headWindowTiles) + " tiles");
    }
    Qwen4StreamCycle cycle;
    if (!sources.pinsLayerDense) {
        const auto& layers = *sources.layerTensorNames;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const auto index = static_cast<std::int64_t>(i);
            cycle.items.emplace_back(Qwen4StreamItems::Layer{index});
            cycle.itemBytes.push_back(sumOfBytes(*sources.manifest, layers[i], "layer " + std::to_string(index)));
        }
        cycle.items.emplace_back(Qwen4StreamItems::FinalMixer{});
        cycle.itemBytes.push_back(sumOfBytes(*sources.manifest, *sources.finalMixerTensorNames, "the final mixer"));
    }
    // Taken before any window is added, so it is also the index of the first window: 3 layers and
    // the mixer give 4, pinned layers give 0.
    cycle.firstHeadItem = static_cast<std::int64_t>(cycle.items.size());
    if (!sources.pinsHead) {
        const std::int64_t tiles = sources.headTileCount, stride = sources.headTileStride;
        if (tiles < 0 || stride < 0) throw artifact("the head has a negative tile count or stride");
        // The last window takes what is left: 10 tiles in windows of 4 give (0, 4), (4, 4) and (8,
        // 2). With no tiles there are no windows.
        for (std::int64_t first = 0; first < tiles;) {
            const std::int64_t count = std::min(headWindowTiles, tiles - first);
            std::int64_t bytes = 0;
            if (__builtin_mul_overflow(stride, count, &bytes)) throw artifact("a head window's bytes leave 64 bits");
            cycle.items.emplace_back(Qwen4StreamItems::HeadWindow{first, count});
            cycle.itemBytes.push_back(bytes);
            first += count;  // count >= 1 and first + count <= tiles
        }
    }
    return cycle;
}

std::uint64_t Qwen4StreamCycle::bytes() const {
    // An overflowing sum becomes the largest value, so a huge cycle cannot pass for a small one.
    return checkedSum(itemBytes).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace corvane
