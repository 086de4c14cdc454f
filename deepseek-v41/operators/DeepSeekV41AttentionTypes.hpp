// The values one V4.1 attention block works with: its geometry (from the configuration), its
// weights, its caches (window ring, own compressed rows and index keys, carried compressor state),
// the runtime every block of a generation shares, and the index observer that may watch and
// replace a block's Top-K choice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "deepseek-v41/operators/DeepSeekV41CompressedRows.hpp"
#include "deepseek-v41/operators/DeepSeekV41Compressor.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct DeepSeekV41AttentionGeometry {
    std::int64_t block = 0;
    DeepSeekV41AttentionMode mode = DeepSeekV41AttentionMode::windowOnly;
    std::int64_t hiddenSize = 0;
    std::int64_t heads = 0;
    std::int64_t headDimension = 0;
    std::int64_t ropeHeadDimension = 0;
    std::int64_t queryLowRank = 0;
    std::int64_t outputGroups = 0;
    std::int64_t outputLowRank = 0;
    std::int64_t windowSize = 0;
    std::int64_t compressionRatio = 0;
    std::int64_t indexHeads = 0;
    std::int64_t indexHeadDimension = 0;
    std::int64_t indexTopK = 0;
    std::int64_t candidateTopKBlocks = 0;
    std::int64_t candidateBlockSize = 0;
    bool isCandidateSource = false;
    bool usesCandidates = false;
    float normEpsilon = 0;

    // Block b of the configuration (its block refusal passes through).
    static DeepSeekV41AttentionGeometry init(std::int64_t block, const DeepSeekV41Config& config);
    // 1/√D in double, rounded to float32.
    float softmaxScale() const;
    friend bool operator==(const DeepSeekV41AttentionGeometry&, const DeepSeekV41AttentionGeometry&) = default;
};

struct DeepSeekV41AttentionWeights {
    tensor::array sink;          // [H]
    BlockFP8Weights queryDown;   // Q outputs
    tensor::array queryNorm;     // [Q]
    BlockFP8Weights queryUp;     // H·D outputs
    BlockFP8Weights keyValue;    // D outputs
    tensor::array keyValueNorm;  // [D]
    tensor::array outputDown;    // [G·rank, (H/G)·D], dense
    BlockFP8Weights outputUp;    // G·rank inputs, hidden outputs
    std::optional<tensor::array> compressorKeyValue;
    std::optional<tensor::array> compressorGate;
    std::optional<tensor::array> compressorNorm;
    std::optional<tensor::array> indexerKey;
    std::optional<tensor::array> indexerKeyNorm;
    std::optional<BlockFP8Weights> indexerQueryUp;
    std::optional<tensor::array> indexerWeights;
};

struct DeepSeekV41AttentionCaches {
    tensor::array window;  // [W, D] bfloat16 ring
    std::optional<DeepSeekV41CompressedRows> compressedRows;
    std::optional<tensor::array> indexKeys;
    std::optional<DeepSeekV41Compressor::State> compressorState;

    // Zeros for the ring; a compressor state for full blocks with ratio > 1.
    static DeepSeekV41AttentionCaches init(const DeepSeekV41AttentionGeometry& geometry);
    // All compressed rows as one array (none when there are none).
    std::optional<tensor::array> compressedKeyValues() const;
    // Replaces the store by one of `rows` in 256-row blocks.
    void setCompressedKeyValues(const tensor::array& rows);
};

struct DeepSeekV41IndexObservation {
    std::int64_t block = 0;
    std::int64_t startPosition = 0;
    std::int64_t tokens = 0;
    std::int64_t compressionRatio = 0;
    std::int64_t offset = 0;
    tensor::array hidden;
    tensor::array queryLatent;
    tensor::array queries;
    tensor::array keys;
    tensor::array weightsProjection;
    std::int64_t headDimension = 0;
    std::vector<std::vector<float>> scoreRows;
    std::optional<std::vector<std::vector<bool>>> candidateMask;
    std::vector<std::vector<std::int64_t>> selection;
};

// Watches every index step; may replace its selection with one of the same shape. Both may throw.
class DeepSeekV41IndexObserver {
public:
    virtual ~DeepSeekV41IndexObserver() = default;
    virtual void observe(const DeepSeekV41IndexObservation& observation) = 0;
    virtual std::optional<std::vector<std::vector<std::int64_t>>> forcedSelection(
        std::int64_t block, std::int64_t start, std::int64_t tokens, std::int64_t offset,
        const std::vector<std::vector<std::int64_t>>& selection) = 0;
};

// What the blocks of one generation share, written and read in block order on the pass thread
// (not locked: one thread uses it).
class DeepSeekV41SharedAttentionRuntime {
public:
    std::optional<DeepSeekV41CompressedRows> publishedCompressed;
    std::optional<tensor::array> indexKeys;
    std::optional<std::vector<std::vector<std::int64_t>>> topKIndices;
    std::optional<std::vector<std::vector<bool>>> candidateMask;
    std::optional<std::vector<std::vector<float>>> lastIndexScoreRows;
    std::shared_ptr<DeepSeekV41IndexObserver> indexObserver;

    std::optional<tensor::array> compressedKeyValues() const;
    void setCompressedKeyValues(const tensor::array& rows);
};

}  // namespace corvane
