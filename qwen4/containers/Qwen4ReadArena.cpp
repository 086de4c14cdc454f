// The arena a Qwen4 run's reads hold at once.
#include "qwen4/containers/Qwen4ReadArena.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "storage/pipeline/ReadArena.hpp"

namespace corvane::Qwen4ReadArena {
namespace {

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) { return checkedAdd(a, b).value_or(UINT64_MAX); }
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) { return checkedMultiply(a, b).value_or(UINT64_MAX); }

}  // namespace

std::uint64_t readBytes(std::uint64_t bytes) {
    if (bytes == 0) return 0;
    return Qwen4WeightReads::arenaBytesOfRead(bytes, granuleBytes);
}

std::uint64_t denseItemBytes(std::uint64_t bytes) {
    if (bytes == 0) return 0;
    return saturatingSum(readBytes(bytes), saturatingProduct(2 * (denseItemReads - 1), granuleBytes));
}

std::uint64_t heldBytes(const Qwen4ReadArenaInputs& in) {
    std::uint64_t streaming = saturatingSum(denseItemBytes(in.denseItemBytes), readBytes(in.headWindowBytes));
    streaming = saturatingSum(streaming, saturatingProduct(in.expertTilesAtOnce, readBytes(in.expertTileBytes)));
    streaming =
        saturatingSum(streaming, saturatingProduct(Qwen4WeightReads::smallReadsAtOnce, readBytes(in.smallReadBytes)));
    const std::uint64_t held = std::max(streaming, denseItemBytes(in.pinLoadBytes));
    // Every read takes one contiguous extent: room for the largest once more, so that the holes
    // earlier reads leave never keep it out.
    const std::uint64_t largest = std::max({denseItemBytes(in.denseItemBytes), readBytes(in.headWindowBytes),
                                            readBytes(in.expertTileBytes), denseItemBytes(in.pinLoadBytes)});
    return saturatingSum(held, largest);
}

std::uint64_t readAheadBytes(std::uint64_t depth, std::uint64_t stepBytes) {
    return saturatingProduct(depth, denseItemBytes(stepBytes));
}

std::uint64_t mappedBytes(std::uint64_t bytes) {
    return ReadArena::mappedBytesOf(bytes, static_cast<std::int64_t>(granuleBytes))
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

Qwen4ReadArenaInputs inputsOf(const Qwen4Manifest& manifest, const Qwen4Config& config, bool pinsLayerDense,
                              bool pinsHead, bool pinsExperts, std::int64_t headWindowTiles,
                              std::int64_t expertTilesAtOnce) {
    // The same sums as the byte census the plan prices from: a layer's item is its unit's layer-dense
    // tensors (its per-layer embedding rows aside), the final mixer the family's tensors.
    std::map<std::string, std::uint64_t> units;
    std::uint64_t finalMixer = 0;
    for (const auto& [name, tensor] : manifest.tensors) {
        const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(tensor.bytes, 0));
        if (tensor.family == "layer_dense" && name.find(".ple_embedding.") == std::string::npos) {
            units[tensor.unit] = saturatingSum(units[tensor.unit], bytes);
        } else if (tensor.family == "final_mixer") {
            finalMixer = saturatingSum(finalMixer, bytes);
        }
    }
    std::uint64_t largestLayer = 0;
    for (const auto& [unit, bytes] : units) largestLayer = std::max(largestLayer, bytes);
    const auto strideOf = [&](const std::string& unit, const char* component) {
        const Qwen4Manifest::File& file = manifest.tileFile(unit, component);
        return file.tiles ? static_cast<std::uint64_t>(std::max<std::int64_t>(file.tiles->tileStride, 0)) : 0;
    };
    std::uint64_t tile = 0;
    for (const char* projection : {"gate", "up", "down"}) tile = std::max(tile, strideOf("layer00", projection));
    const std::uint64_t headTile = strideOf("global00", "head");
    const std::uint64_t denseItem = std::max(largestLayer, finalMixer);
    Qwen4ReadArenaInputs in;
    in.denseItemBytes = pinsLayerDense ? 0 : denseItem;
    in.headWindowBytes =
        pinsHead ? 0
                 : saturatingProduct(static_cast<std::uint64_t>(std::max<std::int64_t>(1, headWindowTiles)), headTile);
    in.expertTileBytes = tile;
    in.expertTilesAtOnce = pinsExperts ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, expertTilesAtOnce));
    std::uint64_t pins = 0;
    if (pinsLayerDense) pins = std::max(pins, denseItem);
    if (pinsHead) pins = std::max(pins, headTile);
    if (pinsExperts) pins = std::max(pins, saturatingProduct(residentTilesAtOnce, readBytes(tile)));
    in.pinLoadBytes = pins;
    const std::string module = std::string(modelPrefix(config.quantization.layout)) + "embed_tokens";
    std::uint64_t row = 0;
    const std::vector<Qwen4Manifest::Tensor> parts = manifest.affineModule(module);
    for (const Qwen4Manifest::Tensor& part : parts) {
        if (!parts.front().shape.empty() && parts.front().shape[0] > 0 && part.bytes > 0) {
            row = saturatingSum(row, static_cast<std::uint64_t>(part.bytes / parts.front().shape[0]));
        }
    }
    in.smallReadBytes = std::max(ngramPageBytes, row);
    return in;
}

}  // namespace corvane::Qwen4ReadArena
