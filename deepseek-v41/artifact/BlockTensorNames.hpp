// The vocabulary of a V4.1 block unit: its two families with their folder names and tensor
// prefixes, the FP8 matrices and plain tensors a block may publish, the plain element types,
// the three routed-expert projections, and the records saying where an expert's matrix and an
// engram table lie in the unit's files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deepseek-v41/artifact/DeepSeekV41ExpertProjection.hpp"
#include "model-weights/units/PlainTensors.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"

namespace corvane {

enum class DeepSeekV41BlockFamily { backbone, draft };

inline constexpr std::array<DeepSeekV41BlockFamily, 2> allDeepSeekV41BlockFamilies{DeepSeekV41BlockFamily::backbone,
                                                                                   DeepSeekV41BlockFamily::draft};

// "backbone" or "draft".
std::string_view rawValue(DeepSeekV41BlockFamily family);
// A unit folder name read as family and block number: "layers" or "mtp" (exact case) followed by
// ASCII digits that fit a signed 64-bit number (leading zeros allowed: layers007 is block 7).
std::optional<std::pair<DeepSeekV41BlockFamily, std::int64_t>> parseBlockUnitID(std::string_view name);
// "layers.3." or "mtp.0.".
std::string blockTensorPrefix(DeepSeekV41BlockFamily family, std::int64_t block);

// The FP8 (E4M3, 32 x 32 scale grid) matrices of a block, in declaration order.
enum class DeepSeekV41BlockMatrix {
    attentionQueryDown,
    attentionQueryUp,
    attentionKeyValue,
    attentionOutputDown,
    attentionOutputUp,
    indexerQueryUp,
    sharedExpertGate,
    sharedExpertDown,
    sharedExpertUp,
    engramKeyValue,
    draftMainProjection,
};
inline constexpr std::size_t deepSeekV41BlockMatrixCount = 11;
const std::array<DeepSeekV41BlockMatrix, deepSeekV41BlockMatrixCount>& allDeepSeekV41BlockMatrices();
std::string_view rawValue(DeepSeekV41BlockMatrix matrix);
std::optional<DeepSeekV41BlockMatrix> blockMatrixFromRawValue(std::string_view raw);

// The plain (BF16 or F32) tensors of a block, in declaration order.
enum class DeepSeekV41BlockVector {
    attentionSink,
    attentionQueryNorm,
    attentionKeyValueNorm,
    attentionNorm,
    compressorNorm,
    compressorKeyValue,
    compressorGate,
    indexerKey,
    indexerKeyNorm,
    indexerWeights,
    gateWeight,
    gateBias,
    gateBiasVisionLanguage,
    feedForwardNorm,
    hyperAttentionFunction,
    hyperAttentionBase,
    hyperAttentionScale,
    hyperFeedForwardFunction,
    hyperFeedForwardBase,
    hyperFeedForwardScale,
    engramQuery,
    engramKey,
    draftMainNorm,
    draftNorm,
    draftMarkovEmbed,
    draftMarkovHead,
    draftConfidence,
};
inline constexpr std::size_t deepSeekV41BlockVectorCount = 27;
const std::array<DeepSeekV41BlockVector, deepSeekV41BlockVectorCount>& allDeepSeekV41BlockVectors();
std::string_view rawValue(DeepSeekV41BlockVector vector);
std::optional<DeepSeekV41BlockVector> blockVectorFromRawValue(std::string_view raw);

// A V4.1 unit's plain tensors are BF16 or F32 (plainDTypeFromRawValue admits no I64 by default).
using DeepSeekV41PlainDType = PlainDType;

// The projections of a routed expert: gate "w1", down "w2", up "w3".
std::string_view rawValue(DeepSeekV41ExpertProjection projection);
// The first projection (gate, down, up) whose "-<raw>.mxfp4tile" ends the file name; throws the
// experts case "<name> is a tile container with no source tensor and no routed-expert projection
// in its name" otherwise.
DeepSeekV41ExpertProjection expertProjectionFromContainerName(std::string_view name);

// Where one expert's matrix of one projection lies in its tile container.
struct DeepSeekV41ExpertPlacement {
    std::int64_t expert = 0;
    DeepSeekV41ExpertProjection projection = DeepSeekV41ExpertProjection::gate;
    std::string fileReference;
    std::int64_t tile = 0;
    std::int64_t half = 0;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::uint64_t tileOffset = 0;
    std::int64_t tileStride = 0;
    std::int64_t packedOffsetInTile = 0;
    std::int64_t packedBytes = 0;
    std::int64_t scaleOffsetInTile = 0;
    std::int64_t scaleBytes = 0;
    std::int64_t scaleGroupSize = 0;
    friend bool operator==(const DeepSeekV41ExpertPlacement&, const DeepSeekV41ExpertPlacement&) = default;
};

// A block's engram table, assembled from its parts when the unit opens.
struct DeepSeekV41EngramGeometry {
    struct Part {
        std::string fileReference;
        std::int64_t partIndex = 0;
        std::uint64_t rowBase = 0;
        std::uint64_t rows = 0;
        std::uint64_t bytes = 0;
        EngramRowPageContainer::Layout layout;
        friend bool operator==(const Part&, const Part&) = default;
    };

    std::string valueTensor;
    std::string scaleTensor;
    std::uint64_t tableRows = 0;
    std::int64_t rowValueBytes = 0;
    std::int64_t rowScaleBytes = 0;
    std::int64_t pageBytes = 0;
    std::int64_t rowsPerPage = 0;
    std::int64_t scaleOffsetInPage = 0;
    std::uint64_t firstPageOffset = 0;
    std::int64_t scaleGroupSize = 0;
    std::vector<Part> parts;

    // The first part, in index order, holding the row; none when no part does.
    const Part* partContainingRow(std::uint64_t row) const;

    friend bool operator==(const DeepSeekV41EngramGeometry&, const DeepSeekV41EngramGeometry&) = default;
};

}  // namespace corvane
