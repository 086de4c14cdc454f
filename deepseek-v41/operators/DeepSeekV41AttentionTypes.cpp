/*
 * Builds the per-block geometry and the starting caches, and gives array views of the compressed
 * row stores. The geometry comes first, since the caches take their ring size and their compressor
 * state from it. A block's own store and the runtime's published store are read and replaced
 * through the same helper and block size.
 */
#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"

#include <algorithm>
#include <cmath>

#include "tensor/ops/Creation.hpp"

namespace corvane {

namespace {

constexpr std::int64_t storeBlockRows = 256;

// A missing store and one with zero rows give the same answer, so callers need to test for one
// case only.
std::optional<tensor::array> allRows(const std::optional<DeepSeekV41CompressedRows>& store) {
    if (!store || store->count() == 0) return std::nullopt;
    return store->all();
}

}  // namespace

DeepSeekV41AttentionGeometry DeepSeekV41AttentionGeometry::init(std::int64_t block, const DeepSeekV41Config& config) {
    DeepSeekV41AttentionGeometry g;
    g.block = block;
    g.mode = config.attentionMode(block);
    g.hiddenSize = config.hiddenSize;
    g.heads = config.numberOfAttentionHeads;
    g.headDimension = config.attentionHeadDimension;
    g.ropeHeadDimension = config.ropeHeadDimension;
    g.queryLowRank = config.queryLowRank;
    g.outputGroups = config.outputGroups;
    g.outputLowRank = config.outputLowRank;
    g.windowSize = config.slidingWindow;
    g.compressionRatio = config.compressionRatio(block);
    g.indexHeads = config.indexHeadCount;
    g.indexHeadDimension = config.indexHeadDimension;
    g.indexTopK = config.indexTopK;
    g.candidateTopKBlocks = config.candidateTopKBlocks;
    g.candidateBlockSize = config.candidateBlockSize;
    // With source layer 3, block 3 builds the candidate mask, blocks from 4 on use it and blocks 0
    // to 2 do neither. A negative source layer turns both flags off, and no block has both set.
    g.isCandidateSource = block == config.candidateSourceLayer;
    g.usesCandidates = config.candidateSourceLayer >= 0 && config.candidateSourceLayer < block;
    g.normEpsilon = config.rmsNormEpsilon;
    return g;
}

float DeepSeekV41AttentionGeometry::softmaxScale() const {
    // A head dimension of 64 gives 0.125.
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDimension)));
}

DeepSeekV41AttentionCaches DeepSeekV41AttentionCaches::init(const DeepSeekV41AttentionGeometry& geometry) {
    DeepSeekV41AttentionCaches caches{
        tensor::zeros({static_cast<int>(geometry.windowSize), static_cast<int>(geometry.headDimension)},
                      tensor::bfloat16),
        std::nullopt, std::nullopt, std::nullopt};
    // Other blocks, and full blocks with ratio 1, start without a state because they have no
    // partial group to carry from one pass to the next.
    if (geometry.mode == DeepSeekV41AttentionMode::full && geometry.compressionRatio > 1)
        caches.compressorState = DeepSeekV41Compressor::State(geometry.compressionRatio, geometry.headDimension);
    return caches;
}

std::optional<tensor::array> DeepSeekV41AttentionCaches::compressedKeyValues() const { return allRows(compressedRows); }

void DeepSeekV41AttentionCaches::setCompressedKeyValues(const tensor::array& rows) {
    compressedRows = DeepSeekV41CompressedRows::init(rows, storeBlockRows);
}

std::optional<tensor::array> DeepSeekV41SharedAttentionRuntime::compressedKeyValues() const {
    return allRows(publishedCompressed);
}

void DeepSeekV41SharedAttentionRuntime::setCompressedKeyValues(const tensor::array& rows) {
    // Replaces the shared store only; the caches of the block that published the earlier one are
    // not changed.
    publishedCompressed = DeepSeekV41CompressedRows::init(rows, storeBlockRows);
}

}  // namespace corvane
