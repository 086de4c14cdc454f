// Geometry, element-type names and the token digest of session-state files.
#include "deepseek-v41/session/DeepSeekV41SessionFormat.hpp"

#include "deepseek-v41/session/DeepSeekV41SessionRefusal.hpp"
#include "experts/state/SequenceArrays.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::DeepSeekV41SessionState {

// The initialisers follow Geometry's member order, not names: most members share one type, so a
// swapped pair would still compile and would change what the reader compares.
Geometry makeGeometry(const DeepSeekV41Config& c) {
    return Geometry{c.numberOfLayers,       c.hiddenSize,        c.attentionHeadDimension,
                    c.ropeHeadDimension,    c.slidingWindow,     c.compressionRatios,
                    c.keyValueSourceLayers, c.indexSourceLayers, c.candidateSourceLayer,
                    c.indexHeadDimension,   c.indexTopK,         c.hyperConnectionMultiplicity,
                    c.vocabularySize,       c.engramLayerIDs,    c.engramMaximumNGramSize,
                    c.maximumPositionCount};
}

std::string dtypeName(tensor::Dtype dtype) {
    const std::string_view name = tensor::dtype_name(dtype);
    // Checked against the reader's own table, so that no name is written that could not be read
    // back.
    if (!sequenceArrayDtype(name)) {
        throw DeepSeekV41SessionRefusal("dtype", std::string(name) + " has no session-state name");
    }
    return std::string(name);
}

std::optional<std::uint64_t> storedBytes(std::uint64_t elementBytes, std::span<const std::int64_t> shape) {
    // Starts from one element, so an empty shape gives elementBytes; 4-byte elements of shape {3,
    // 5} go 4, 12, 60.
    std::optional<std::uint64_t> bytes = elementBytes;
    for (const std::int64_t d : shape) {
        // Must come before the cast, which would turn -1 into a huge unsigned extent.
        if (d < 0) return std::nullopt;
        bytes = checkedMultiply(bytes, static_cast<std::uint64_t>(d));
    }
    return bytes;
}

std::string tokenDigest(std::span<const std::int64_t> ids) {
    SHA256::Hasher hasher;
    for (const std::int64_t id : ids) {
        // Id 258 is hashed as the bytes 02 01 00 00. The shifts fix that order on any host, so a
        // digest written on one machine matches on another.
        const auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(id));
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8),
                                       static_cast<std::uint8_t>(low >> 16), static_cast<std::uint8_t>(low >> 24)};
        hasher.update(bytes, 4);
    }
    const SHA256::Digest digest = hasher.finalize();
    return hexString(digest);
}

}  // namespace corvane::DeepSeekV41SessionState
