/*
 * Prices what one generation carries from position to position: a fixed byte count for the KDA
 * layers and a rate per cached position for the MLA layers. init checks the layer lists and sizes
 * first, because the signed settings are then cast to unsigned and a negative one would turn into
 * a huge factor. Its products and sums are overflow-checked, and totalBytes later scales the rate
 * by a position count under the same checks.
 */
#include "kimi-k3/forward/K3GenerationStateMemory.hpp"

#include <string>

#include "kimi-k3/model/K3Geometry.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// An overflow leaves result empty and later factors keep it so, hence the single test after the
// loop.
std::uint64_t product(std::initializer_list<std::uint64_t> factors, const std::string& name) {
    std::optional<std::uint64_t> result = 1;
    for (const std::uint64_t factor : factors) result = checkedMultiply(result, factor);
    if (!result) throw TinyK3Error::configuration(name + " exceeds UInt64.max");
    return *result;
}

void requirePositive(std::int64_t value, const char* name) {
    if (value < 1) throw TinyK3Error::configuration(std::string(name) + " is not positive");
}

}  // namespace

K3GenerationStateMemory K3GenerationStateMemory::init(const TinyK3Config& config) {
    if (config.numHiddenLayers < 1) throw TinyK3Error::configuration("the K3 layer count is not positive");
    bool partitioned = config.kdaLayers.size() + config.fullAttentionLayers.size() ==
                       static_cast<std::uint64_t>(config.numHiddenLayers);
    // Matching sizes alone do not prove a partition: with 3 layers, {1, 2} and {2} also add up to
    // 3, but layer 2 is in both lists and fails here. Layer numbers in these lists start at 1.
    for (std::int64_t layer = 1; partitioned && layer <= config.numHiddenLayers; ++layer) {
        partitioned = (config.kdaLayers.count(layer) != 0) != (config.fullAttentionLayers.count(layer) != 0);
    }
    if (!partitioned)
        throw TinyK3Error::configuration("the KDA and full-attention layer lists do not partition the model");
    requirePositive(config.kdaNumHeads, "KDA head count");
    requirePositive(config.kdaHeadDim, "KDA head dimension");
    requirePositive(config.kdaShortConvKernelSize, "KDA convolution width");
    requirePositive(config.kvLoraRank, "MLA latent width");
    requirePositive(config.qkRopeHeadDim, "MLA shared k_rot width");

    const auto kda = static_cast<std::uint64_t>(config.kdaLayers.size());
    const auto mla = static_cast<std::uint64_t>(config.fullAttentionLayers.size());
    const auto heads = static_cast<std::uint64_t>(config.kdaNumHeads);
    const auto dim = static_cast<std::uint64_t>(config.kdaHeadDim);
    const auto kernel = static_cast<std::uint64_t>(config.kdaShortConvKernelSize);
    // With 2 KDA layers of 2 heads, dimension 8 and kernel 4, this is 2 · 2 · 8 · 8 · 4 = 1024
    // bytes and the convolution state 2 · 3 · 2 · 8 · 4 · 4 = 1536, so kdaBytes is 2560.
    const std::uint64_t recurrent = product({kda, heads, dim, dim, 4}, "KDA recurrent state");
    const std::uint64_t convolution = product({kda, 3, heads, dim, kernel, 4}, "KDA convolution state");
    const auto kdaBytes = checkedAdd(recurrent, convolution);
    if (!kdaBytes) throw TinyK3Error::configuration("KDA rolling state exceeds UInt64.max");
    const auto retained =
        checkedAdd(static_cast<std::uint64_t>(config.kvLoraRank), static_cast<std::uint64_t>(config.qkRopeHeadDim));
    if (!retained) throw TinyK3Error::configuration("MLA retained width exceeds UInt64.max");
    const std::uint64_t perPosition = product({mla, *retained, 4}, "MLA latent cache per position");
    checkK3Geometry(config);
    return K3GenerationStateMemory{*kdaBytes, perPosition, config.maximumPositionCount};
}

std::uint64_t K3GenerationStateMemory::totalBytes(std::int64_t cachedPositions) const {
    if (cachedPositions < 0) throw TinyK3Error::configuration("cached position count is negative");
    const auto total =
        checkedAdd(checkedMultiply(static_cast<std::uint64_t>(cachedPositions), mlaBytesPerCachedPosition), kdaBytes);
    if (!total) throw TinyK3Error::configuration("K3 generation state exceeds UInt64.max");
    return *total;
}

}  // namespace corvane
