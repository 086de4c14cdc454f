/*
 * Adds up the bytes of each weight family in a manifest and derives from them the bytes read per
 * token and the step sizes for streaming weights that are not pinned. make() fills the record and
 * throws on negative sizes, missing tile data or sums beyond 64 bits. The estimates that follow
 * work from the stored fields alone and saturate instead of throwing. JSON encoding and decoding
 * share one key table.
 */
#include "qwen4/containers/Qwen4ByteCensus.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "runners/documents/NumberRecordKeys.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {
namespace {

Qwen4Error artifactError(std::string message) { return Qwen4Error(Qwen4Error::Artifact{std::move(message)}); }

std::uint64_t addOrThrow(std::uint64_t a, std::uint64_t b, const std::string& what) {
    if (auto sum = checkedAdd(a, b)) return *sum;
    throw artifactError("the census of " + what + " exceeds 64 bits");
}

// The sign is checked before the cast, since -1 would otherwise turn into the largest 64-bit value
// and swamp every sum.
std::uint64_t tensorBytes(const Qwen4Manifest::Tensor& tensor) {
    if (tensor.bytes < 0) throw artifactError("tensor " + tensor.name + " states a negative size");
    return static_cast<std::uint64_t>(tensor.bytes);
}

// A file without tile data and one with a negative stride end in the same error. A stride of zero
// passes, which is why the head tile methods test for it before dividing.
std::uint64_t tileStride(const Qwen4Manifest::File& file) {
    if (!file.tiles || file.tiles->tileStride < 0) throw artifactError("the manifest has no tile file " + file.path);
    return static_cast<std::uint64_t>(file.tiles->tileStride);
}

// A family the manifest lacks counts as 0 bytes, so a manifest without the mtp families still
// gives a census.
std::uint64_t familyBytes(const std::map<std::string, std::uint64_t>& families, const std::string& family) {
    const auto found = families.find(family);
    return found == families.end() ? 0 : found->second;
}

}  // namespace

// Throws instead of returning a partial census. Family totals come first, then the sizes read from
// single modules and tile files, then the counts copied from the config.
Qwen4ByteCensus Qwen4ByteCensus::make(const Qwen4Manifest& manifest, const Qwen4Config& config) {
    std::map<std::string, std::uint64_t> families;
    std::map<std::string, std::uint64_t> units;
    for (const auto& entry : manifest.tensors) {
        const Qwen4Manifest::Tensor& tensor = entry.second;
        const std::uint64_t bytes = tensorBytes(tensor);
        families[tensor.family] = addOrThrow(families[tensor.family], bytes, "family " + tensor.family);
        // Units collect the layer-dense bytes without the ple_embedding tensors. Those still count
        // in the family total, so layerDenseBytes, summed from units below, can be smaller than
        // that total.
        if (tensor.family == "layer_dense" && tensor.name.find(".ple_embedding.") == std::string::npos)
            units[tensor.unit] = addOrThrow(units[tensor.unit], bytes, "unit " + tensor.unit);
    }

    Qwen4ByteCensus census;
    census.headTileBytes = tileStride(manifest.tileFile("global00", "head"));

    const std::string embedding = std::string(modelPrefix(config.quantization.layout)) + "embed_tokens";
    const std::vector<Qwen4Manifest::Tensor> module = manifest.affineModule(embedding);
    const Qwen4Manifest::Tensor& weight = module[0];
    if (weight.shape.empty() || weight.shape[0] <= 0)
        throw artifactError(embedding + ".weight has no rows, so it has no embedding row size");
    // Each part of the module is spread over the rows of its first tensor: parts of 800, 100 and
    // 100 bytes over 100 rows give 10 bytes a row. The division drops any remainder.
    std::uint64_t moduleBytes = 0;
    for (const auto& part : module) moduleBytes = addOrThrow(moduleBytes, tensorBytes(part), embedding);
    census.embeddingRowBytes = moduleBytes / static_cast<std::uint64_t>(weight.shape[0]);

    // Layer 0 stands for all layers here. Strides of 40, 40 and 50 give an expert of 130 bytes
    // whose largest tile is 50.
    for (const char* projection : {"gate", "up", "down"}) {
        const std::uint64_t stride = tileStride(manifest.tileFile("layer00", projection));
        census.expertBytes = addOrThrow(census.expertBytes, stride, "one routed expert");
        census.largestExpertTileBytes = std::max(census.largestExpertTileBytes, stride);
    }

    for (const auto& unit : units) {
        census.layerDenseBytes = addOrThrow(census.layerDenseBytes, unit.second, "the layer-dense weights");
        census.largestLayerDenseBytes = std::max(census.largestLayerDenseBytes, unit.second);
    }
    census.finalMixerBytes = familyBytes(families, "final_mixer");
    census.headBytes = familyBytes(families, "head");
    census.routedExpertBytes = familyBytes(families, "routed_expert");
    census.mtpDenseBytes = familyBytes(families, "mtp_dense");
    census.mtpExpertBytes = familyBytes(families, "mtp_routed_expert");
    census.layers = config.numberOfLayers;
    census.expertsPerToken = config.expertsPerToken;
    census.routedExperts = config.routedExpertCount;
    census.ngramPageBytes = pageBytes;
    const auto heads = checkedMultiply<std::int64_t>(config.ngramSize - 1, config.headsPerNGram);
    // An n-gram size of 3 with 4 heads each gives 8, and a size of 1 gives 0, which is accepted.
    // The size needs its own test because 0 with -4 heads would multiply to a plausible 4.
    if (config.ngramSize < 1 || !heads || *heads < 0)
        throw artifactError("the configuration's n-gram heads per token are not a count");
    census.ngramHeads = *heads;
    return census;
}

// Charges one embedding row plus a whole page for each n-gram head.
std::uint64_t Qwen4ByteCensus::embeddingReadBytesPerToken() const {
    return bytes::saturatingAdd(embeddingRowBytes,
                                bytes::saturatingMul(bytes::nonNegative(ngramHeads), ngramPageBytes));
}

// Multiplies layers, experts per token and expert size, so 2 layers, 2 experts and 130 bytes make
// 520. A negative count yields the maximum, so a broken record looks too costly rather than free.
std::uint64_t Qwen4ByteCensus::routedReadBytesPerToken() const {
    if (layers < 0 || expertsPerToken < 0) return bytes::maxU64;
    return bytes::saturatingMul(
        bytes::saturatingMul(static_cast<std::uint64_t>(layers), static_cast<std::uint64_t>(expertsPerToken)),
        expertBytes);
}

// The mtp totals are left out of this sum.
std::uint64_t Qwen4ByteCensus::floorReadBytesPerToken() const {
    std::uint64_t total = bytes::saturatingAdd(layerDenseBytes, finalMixerBytes);
    total = bytes::saturatingAdd(total, headBytes);
    total = bytes::saturatingAdd(total, embeddingReadBytesPerToken());
    return bytes::saturatingAdd(total, routedReadBytesPerToken());
}

std::uint64_t Qwen4ByteCensus::headTileCount() const { return headTileBytes == 0 ? 0 : headBytes / headTileBytes; }

// Counts how many head tiles fit in the largest layer-dense unit, limited to the tiles the head
// has: a 100-byte unit, 30-byte tiles and a 70-byte head give min(3, 2) = 2. A tile larger than
// that unit still allows a window of one if the head holds a full tile.
std::uint64_t Qwen4ByteCensus::headWindowCap() const {
    if (headTileBytes == 0) return 0;
    if (headTileBytes > largestLayerDenseBytes) return headBytes >= headTileBytes ? 1 : 0;
    return std::min(largestLayerDenseBytes / headTileBytes, headTileCount());
}

// Pinned parts drop out of the cycle, and the final mixer goes with the layer-dense weights. Take
// 950 bytes of dense and mixer, a largest unit of 100, a 240-byte head and a window of four
// 30-byte tiles: the cycle is 1190, the step max(100, 120) = 120, giving 10 steps and a default
// depth of 1 + 2 = 3.
Qwen4ByteCensus::StreamGeometry Qwen4ByteCensus::streamGeometry(bool pinsLayerDense, bool pinsHead,
                                                                std::int64_t headWindowTiles) const {
    StreamGeometry geometry;
    if (pinsLayerDense && pinsHead) return geometry;
    if (!pinsLayerDense) {
        geometry.cycleBytes = bytes::saturatingAdd(layerDenseBytes, finalMixerBytes);
        geometry.stepBytes = std::max(largestLayerDenseBytes, finalMixerBytes);
    }
    if (!pinsHead) {
        geometry.cycleBytes = bytes::saturatingAdd(geometry.cycleBytes, headBytes);
        // Raised to at least 1 before the cast, so a zero or negative window cannot become an
        // empty or enormous step.
        const auto window = static_cast<std::uint64_t>(std::max<std::int64_t>(1, headWindowTiles));
        geometry.stepBytes = std::max(geometry.stepBytes, bytes::saturatingMul(window, headTileBytes));
    }
    // Reached with nothing to stream, for example when dense weights are pinned and the head tile
    // size is 0; returning here keeps the divisions below from dividing by zero.
    if (geometry.stepBytes == 0) return StreamGeometry{};
    const std::uint64_t step = geometry.stepBytes;
    geometry.cycleSteps = ceilingDivide(geometry.cycleBytes, step);
    const std::uint64_t streamedHead = pinsHead ? 0 : headBytes;
    // floor((2 x step + h - 1) / step) = 1 + floor((step + h - 1) / step), without overflow.
    const std::uint64_t extra = streamedHead == 0 ? 0 : ceilingDivide(streamedHead, step);
    const std::uint64_t depth = streamedHead == 0 ? 1 : bytes::saturatingAdd(1, extra);
    // Depth never exceeds the steps in a cycle: a 240-byte head streamed alone in one 240-byte
    // step asks for 2 and gets 1.
    geometry.defaultDepth = std::min(geometry.cycleSteps, depth);
    return geometry;
}

namespace {

// Built once, on first use, and shared by encoding and decoding, so a renamed key changes both
// directions together and records written under the old name no longer match.
const NumberRecordKeys<Qwen4ByteCensus>& byteCensusKeys() {
    static const NumberRecordKeys<Qwen4ByteCensus> keys({
        {"layers", &Qwen4ByteCensus::layers},
        {"expertsPerToken", &Qwen4ByteCensus::expertsPerToken},
        {"routedExperts", &Qwen4ByteCensus::routedExperts},
        {"layerDenseBytes", &Qwen4ByteCensus::layerDenseBytes},
        {"largestLayerDenseBytes", &Qwen4ByteCensus::largestLayerDenseBytes},
        {"finalMixerBytes", &Qwen4ByteCensus::finalMixerBytes},
        {"headBytes", &Qwen4ByteCensus::headBytes},
        {"headTileBytes", &Qwen4ByteCensus::headTileBytes},
        {"embeddingRowBytes", &Qwen4ByteCensus::embeddingRowBytes},
        {"ngramPageBytes", &Qwen4ByteCensus::ngramPageBytes},
        {"ngramHeads", &Qwen4ByteCensus::ngramHeads},
        {"routedExpertBytes", &Qwen4ByteCensus::routedExpertBytes},
        {"expertBytes", &Qwen4ByteCensus::expertBytes},
        {"largestExpertTileBytes", &Qwen4ByteCensus::largestExpertTileBytes},
        {"mtpDenseBytes", &Qwen4ByteCensus::mtpDenseBytes},
        {"mtpExpertBytes", &Qwen4ByteCensus::mtpExpertBytes},
    });
    return keys;
}

}  // namespace

void to_json(nlohmann::json& json, const Qwen4ByteCensus& value) { byteCensusKeys().encode(json, value); }

Qwen4ByteCensus decodeQwen4ByteCensus(const StrictReader& r) { return byteCensusKeys().decode(r); }

// Decoding finishes before the assignment, so if it throws, value keeps its earlier contents.
void from_json(const nlohmann::json& json, Qwen4ByteCensus& value) {
    value = decodeQwen4ByteCensus(StrictReader(json));
}

}  // namespace corvane
