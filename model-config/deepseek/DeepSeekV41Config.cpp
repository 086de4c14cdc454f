/*
 * Answers per-block and derived-size questions from the configuration's fields, and converts
 * attention modes to and from their text. Main layers come first in block numbering and draft
 * layers follow, so one index covers both. Nothing is cached: each call reads the fields again,
 * and results that cannot be represented end in a configuration error through two small throwing
 * helpers.
 */
#include "model-config/deepseek/DeepSeekV41Config.hpp"

#include <algorithm>

#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

[[noreturn]] void outside(std::int64_t block, std::int64_t bound) {
    throw DeepSeekV41Error::configuration("block " + std::to_string(block) + " is outside 0..<" +
                                          std::to_string(bound));
}

std::int64_t orRefuse(std::optional<std::int64_t> value, const char* name) {
    if (!value) throw DeepSeekV41Error::configuration(std::string(name) + " exceeds the 64-bit range");
    return *value;
}

}  // namespace

std::string_view rawValue(DeepSeekV41AttentionMode mode) {
    switch (mode) {
        case DeepSeekV41AttentionMode::windowOnly:
            return "window-only";
        case DeepSeekV41AttentionMode::full:
            return "full";
        case DeepSeekV41AttentionMode::reindex:
            return "reindex";
        case DeepSeekV41AttentionMode::reuse:
            return "reuse";
    }
    return "";
}

std::optional<DeepSeekV41AttentionMode> attentionModeFromRawValue(std::string_view raw) {
    // Matching through rawValue keeps each spelling in one place, but a new mode must also be
    // added to this list to be recognised.
    for (auto mode : {DeepSeekV41AttentionMode::windowOnly, DeepSeekV41AttentionMode::full,
                      DeepSeekV41AttentionMode::reindex, DeepSeekV41AttentionMode::reuse}) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

std::int64_t DeepSeekV41Config::compressionRatio(std::int64_t block) const {
    const auto count = static_cast<std::int64_t>(compressionRatios.size());
    // The bound is the length of the ratio list, not blockCount(); attentionMode and
    // keyValueSourceBlock inherit this check by calling here first.
    if (block < 0 || block >= count) outside(block, count);
    return compressionRatios[static_cast<std::size_t>(block)];
}

DeepSeekV41AttentionMode DeepSeekV41Config::attentionMode(std::int64_t block) const {
    // Ratio zero wins over both source lists, so a listed block with ratio 0 is still window-only.
    if (compressionRatio(block) == 0) return DeepSeekV41AttentionMode::windowOnly;
    const auto listed = [block](const std::vector<std::int64_t>& list) {
        return std::find(list.begin(), list.end(), block) != list.end();
    };
    // Tested before the index sources, so a block in both lists counts as full.
    if (listed(keyValueSourceLayers)) return DeepSeekV41AttentionMode::full;
    if (listed(indexSourceLayers)) return DeepSeekV41AttentionMode::reindex;
    return DeepSeekV41AttentionMode::reuse;
}

std::optional<std::int64_t> DeepSeekV41Config::keyValueSourceBlock(std::int64_t block) const {
    if (compressionRatio(block) == 0) return std::nullopt;
    // Walking from the back finds the nearest source only if the list ascends: with sources 0, 4,
    // 8, block 6 skips 8 and returns 4.
    for (auto source = keyValueSourceLayers.rbegin(); source != keyValueSourceLayers.rend(); ++source) {
        if (*source <= block) return *source;
    }
    return std::nullopt;
}

std::int64_t DeepSeekV41Config::blockRoutedExpertCount(std::int64_t block) const {
    const std::int64_t bound = blockCount();
    if (block < 0 || block >= bound) outside(block, bound);
    // With 40 layers and 2 draft layers, block 39 uses the main count and blocks 40 and 41 the
    // draft count.
    return block < numberOfLayers ? routedExpertCount : draftRoutedExpertCount;
}

std::int64_t DeepSeekV41Config::blockExpertsPerToken(std::int64_t block) const {
    const std::int64_t bound = blockCount();
    if (block < 0 || block >= bound) outside(block, bound);
    return block < numberOfLayers ? expertsPerToken : draftExpertsPerToken;
}

bool DeepSeekV41Config::isEngramBlock(std::int64_t block) const {
    // No range check here: an unlisted block, even a negative one, is simply false.
    return std::find(engramLayerIDs.begin(), engramLayerIDs.end(), block) != engramLayerIDs.end();
}

std::optional<std::uint64_t> DeepSeekV41Config::engramRowCount(std::int64_t block) const {
    const auto found = std::find(engramLayerIDs.begin(), engramLayerIDs.end(), block);
    const auto position = static_cast<std::size_t>(found - engramLayerIDs.begin());
    // Row counts pair with layer IDs by position, so a shorter count list yields no value instead
    // of a read past its end.
    if (found == engramLayerIDs.end() || position >= engramRowCounts.size()) return std::nullopt;
    return engramRowCounts[position];
}

std::int64_t DeepSeekV41Config::nonRopeHeadDimension() const {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(attentionHeadDimension, ropeHeadDimension, &difference)) {
        // Passing no value makes orRefuse throw, so this never returns.
        return orRefuse(std::nullopt, "head_dim - rope_head_dim");
    }
    return difference;
}

std::int64_t DeepSeekV41Config::engramHashHeadCount() const {
    std::int64_t orders = 0;
    if (__builtin_sub_overflow(engramMaximumNGramSize, std::int64_t{1}, &orders)) {
        return orRefuse(std::nullopt, "engram hash head count");
    }
    // N-gram orders start at 2, hence the minus one: a maximum size of 3 with 8 heads gives 2 x 8
    // = 16.
    return orRefuse(checkedMultiply(orders, engramHeadCount), "engram hash head count");
}

std::int64_t DeepSeekV41Config::engramScaleGroupsPerRow() const {
    const std::int64_t width = quantizedWeightBlock.size() == 2 ? quantizedWeightBlock[1] : 0;
    // Rejecting a missing or nonpositive width also keeps the division below from dividing by
    // zero.
    if (width <= 0) throw DeepSeekV41Error::configuration("quantized weight block has no scale group width");
    return engramHeadDimension / width;
}

std::int64_t DeepSeekV41Config::blockCount() const {
    return orRefuse(checkedAdd(numberOfLayers, numberOfDraftLayers), "n_layers + n_mtp_layers");
}

}  // namespace corvane
