// The sizes and switches of a V4.1 artifact as the float64 reference reads them from the folder's
// "inference-config.json": widths, blocks and their compression ratios and roles, the index, router
// and rotary settings, and the Engram blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane::v41reference {

enum class BlockRole { windowOnly, full, reindex, reuse };

struct V41ReferenceGeometry {
    std::int64_t vocabulary = 0, hidden = 0, layers = 0, multiplicity = 0, sinkhornIterations = 0;
    double hyperEpsilon = 0, normEpsilon = 0;
    std::int64_t heads = 0, headDimension = 0, ropeDimension = 0, window = 0, outputGroups = 0;
    std::vector<std::int64_t> ratios;  // per block, backbone first
    std::vector<std::int64_t> keyValueSources, indexSources;
    std::int64_t indexHeads = 0, indexHeadDimension = 0, indexTopK = 0;
    // The candidate source block (negative: none) and the mask it publishes: the best
    // candidateTopKBlocks blocks of candidateBlockSize compressed rows per query.
    std::int64_t candidateSource = -1, candidateTopKBlocks = 0, candidateBlockSize = 0;
    std::int64_t experts = 0, expertsPerToken = 0;
    double routeScale = 0, swiGLULimit = 0;
    double ropeTheta = 0, compressRopeTheta = 0, ropeFactor = 0, betaFast = 0, betaSlow = 0;
    std::int64_t originalLength = 0;
    std::vector<std::int64_t> engramLayers;

    // Throws std::runtime_error naming a missing or malformed key.
    static V41ReferenceGeometry read(const std::filesystem::path& folder);

    BlockRole role(std::int64_t block) const;
    bool isCandidateSource(std::int64_t block) const { return block == candidateSource; }
    // Whether the block's index choice is narrowed by the candidate source's mask.
    bool usesCandidates(std::int64_t block) const { return candidateSource >= 0 && candidateSource < block; }
    // The key-value source of a compressed block: the last full block at or before it.
    std::optional<std::int64_t> keyValueSource(std::int64_t block) const;
    // The block's Engram layer (its place in engramLayers), none for other blocks.
    std::optional<std::size_t> engramLayer(std::int64_t block) const;
    // The block's rotary inverse frequencies (compressed blocks: the compressed base with the
    // long-context correction; others: the plain base).
    std::vector<float> frequencies(std::int64_t block) const;
};

}  // namespace corvane::v41reference
