// The V4.1 session-state file format: magic, a little-endian header length, a compact JSON header
// with sorted keys, then the stored tensors back to back. The header's records, the geometry taken
// from the configuration, the element-type names and the token digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensor/core/Dtype.hpp"

namespace corvane {

struct DeepSeekV41Config;

// One prompt block fed after the first: its first position, its ids and the pass size it was fed in.
struct DeepSeekV41LaterBlock {
    std::int64_t start = 0;
    std::int64_t tokens = 0;
    std::int64_t passTokens = 0;
    friend bool operator==(const DeepSeekV41LaterBlock&, const DeepSeekV41LaterBlock&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41LaterBlock, start, tokens, passTokens)

// What a state was computed against, as the caller gives it (stored unchecked).
struct DeepSeekV41SessionBinding {
    std::string publicationRevision;
    std::string indexSHA256;
    friend bool operator==(const DeepSeekV41SessionBinding&, const DeepSeekV41SessionBinding&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41SessionBinding, publicationRevision, indexSHA256)

struct DeepSeekV41SessionSnapshotSummary {
    std::uint64_t fileBytes = 0;
    std::uint64_t tensorBytes = 0;
    std::int64_t positions = 0;
    std::string tokenSHA256;
    friend bool operator==(const DeepSeekV41SessionSnapshotSummary&,
                           const DeepSeekV41SessionSnapshotSummary&) = default;
};

namespace DeepSeekV41SessionState {

inline constexpr std::string_view magic{"CVV41SS\n", 8};
inline constexpr std::string_view formatName = "corvane.deepseek-v41.session-state";
inline constexpr std::int64_t formatVersion = 2;
// A header longer than this is refused on reading; the writer refuses to write one.
inline constexpr std::uint64_t maximumHeaderBytes = 16ull << 20;

struct Geometry {
    std::int64_t layers = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t headDimension = 0;
    std::int64_t ropeHeadDimension = 0;
    std::int64_t window = 0;
    std::vector<std::int64_t> compressionRatios;
    std::vector<std::int64_t> keyValueSourceLayers;
    std::vector<std::int64_t> indexSourceLayers;
    std::int64_t candidateSourceLayer = 0;
    std::int64_t indexHeadDimension = 0;
    std::int64_t indexTopK = 0;
    std::int64_t hyperConnectionMultiplicity = 0;
    std::int64_t vocabularySize = 0;
    std::vector<std::int64_t> engramLayerIDs;
    std::int64_t engramMaximumNGramSize = 0;
    std::int64_t maximumPositionCount = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Geometry, layers, hiddenSize, headDimension, ropeHeadDimension, window,
                                   compressionRatios, keyValueSourceLayers, indexSourceLayers, candidateSourceLayer,
                                   indexHeadDimension, indexTopK, hyperConnectionMultiplicity, vocabularySize,
                                   engramLayerIDs, engramMaximumNGramSize, maximumPositionCount)

struct TokenDigest {
    std::int64_t count = 0;
    std::string sha256;
    friend bool operator==(const TokenDigest&, const TokenDigest&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TokenDigest, count, sha256)

struct TensorEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const TensorEntry&, const TensorEntry&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TensorEntry, name, dtype, shape, offset, bytes)

Geometry makeGeometry(const DeepSeekV41Config& config);

// The stored name of an element type, its array name (a name sequenceArrayDtype reads back);
// refuses ("dtype") a type outside that table.
std::string dtypeName(tensor::Dtype dtype);

// The bytes a stored tensor of `shape` takes with elements of `elementBytes`; none for a negative
// extent or a size beyond 64 bits.
std::optional<std::uint64_t> storedBytes(std::uint64_t elementBytes, std::span<const std::int64_t> shape);

// Lowercase hex SHA-256 of the ids' low 32 bits, 4 little-endian bytes each.
std::string tokenDigest(std::span<const std::int64_t> ids);

}  // namespace DeepSeekV41SessionState

}  // namespace corvane
