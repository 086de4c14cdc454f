/*
 * Works out how many bytes of state the layers hold for one generation. A request is first reduced
 * to a position count by positionLimit, then layerBytes prices a single layer from the window, the
 * head sizes and that layer's compression ratio, and the two public totals either add these or
 * keep the largest. tensorBytes and addTerm do the checked arithmetic under a label that ends up
 * in the refusal.
 */
#include "model-config/deepseek/DeepSeekV4GenerationMemoryBudget.hpp"

#include <algorithm>
#include <string>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::DeepSeekV4GenerationMemoryBudget {

namespace {

[[noreturn]] void refuse(std::string message) { throw DeepSeekV4Error::configuration(std::move(message)); }

// Out of line: where the message is built inside the hot sum, GCC 12 warns falsely that moving it
// reads past its short-string buffer.
[[noreturn, gnu::noinline]] void refuseTotal(std::string_view label) {
    refuse(std::string(label) + " total exceeds UInt64.max");
}

std::uint64_t addTerm(std::uint64_t sum, std::uint64_t term, std::string_view label) {
    const auto total = checkedAdd(sum, term);
    if (!total) refuseTotal(label);
    return *total;
}

}  // namespace

std::uint64_t tensorBytes(const std::vector<std::int64_t>& shape, std::string_view label) {
    // Starts at four bytes per element, so the shape {2, 128, 64} gives 4 x 2 x 128 x 64 = 65536.
    std::uint64_t bytes = 4;
    for (std::int64_t dimension : shape) {
        // Tested before the cast, which would turn -1 into a huge unsigned factor. Zero is
        // accepted and makes the result 0.
        if (dimension < 0) refuse(std::string(label) + " has a negative or unrepresentable dimension");
        const auto product = checkedMultiply(bytes, static_cast<std::uint64_t>(dimension));
        if (!product) refuse(std::string(label) + " exceeds UInt64.max");
        bytes = *product;
    }
    return bytes;
}

std::int64_t positionLimit(const DeepSeekV4Config& config, std::int64_t promptTokens,
                           std::int64_t requestedOutputTokens) {
    if (promptTokens < 1) refuse("generation memory requires at least one prompt token");
    if (requestedOutputTokens < 1) refuse("generation memory requires at least one requested output token");
    // Ten prompt tokens and five requested ones need 14 positions. The subtraction cannot
    // underflow, as the count is already known to be at least 1.
    const auto limit = checkedAdd<std::int64_t>(promptTokens, requestedOutputTokens - 1);
    if (!limit || *limit > config.maximumPositionCount) {
        refuse("prompt and response position limit is not representable by the verified config");
    }
    return *limit;
}

std::uint64_t layerBytes(const DeepSeekV4Config& config, std::int64_t positions, std::int64_t layer) {
    // Repeated here because layerBytes can be called directly, without a limit that came from
    // positionLimit.
    if (positions < 1 || positions > config.maximumPositionCount) {
        refuse("V4 layer state position limit is outside the verified config");
    }
    const std::int64_t window = config.slidingWindow;
    const std::int64_t headDim = config.attentionHeadDimension;
    const std::int64_t indexDim = config.indexHeadDimension;
    // Charged at the full window for any ratio, even when positions is smaller than the window.
    std::uint64_t bytes = tensorBytes({window, headDim}, "V4 circular attention window");
    const std::int64_t ratio = config.compressionRatio(layer);
    const auto add = [&](const std::vector<std::int64_t>& shape, std::string_view label) {
        bytes = addTerm(bytes, tensorBytes(shape, label), label);
    };
    switch (ratio) {
        case 0:
            return bytes;
        case 128:
            // The division drops an incomplete group: 300 positions give 2 rows, and 127 give
            // none. The compressor state on the next line has a fixed size, independent of
            // positions.
            add({positions / 128, headDim}, "ratio-128 compressed KV cache");
            add({2, 128, headDim}, "ratio-128 compressor state");
            return bytes;
        case 4:
            // Both caches of this ratio grow with positions, one row per four: 300 positions give
            // 75 rows in each.
            add({positions / 4, headDim}, "ratio-four compressed KV cache");
            add({positions / 4, indexDim}, "ratio-four index cache");
            add({2, 4, 2, 2, headDim}, "ratio-four main compressor state");
            add({2, 4, 2, 2, indexDim}, "ratio-four index compressor state");
            return bytes;
        default:
            throw DeepSeekV4Error::unsupportedArchitecture(
                "layer " + std::to_string(layer) + " uses unsupported compression ratio " + std::to_string(ratio));
    }
}

std::uint64_t totalBytes(const DeepSeekV4Config& config, std::int64_t promptTokens,
                         std::int64_t requestedOutputTokens) {
    const std::int64_t positions = positionLimit(config, promptTokens, requestedOutputTokens);
    std::uint64_t total = 0;
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        total = addTerm(total, layerBytes(config, positions, layer), "V4 layer states");
    }
    return total;
}

std::uint64_t largestLayerBytes(const DeepSeekV4Config& config, std::int64_t promptTokens,
                                std::int64_t requestedOutputTokens) {
    const std::int64_t positions = positionLimit(config, promptTokens, requestedOutputTokens);
    // Without this test the loop would not run and 0 would pass for the largest layer; totalBytes
    // does accept a model without layers and returns 0.
    if (config.numberOfLayers < 1) refuse("generation memory requires at least one model layer");
    std::uint64_t largest = 0;
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        largest = std::max(largest, layerBytes(config, positions, layer));
    }
    return largest;
}

}  // namespace corvane::DeepSeekV4GenerationMemoryBudget
