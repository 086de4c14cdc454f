// The generated tiny artifact's attention blocks as operator inputs: the configuration, each block's
// geometry, weights (matrices as block-FP8 weights, wo_a dense, vectors as float32 arrays) and rotary
// table. The artifact's index key weight is [index dim, hidden] while the index keys are made from
// [rows, head dim] latents, so the fixture draws a seeded [index dim, head dim] one in its place.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "deepseek-v41/operators/DeepSeekV41AttentionTypes.hpp"
#include "deepseek-v41/operators/DeepSeekV41FP8Linear.hpp"
#include "deepseek-v41/operators/DeepSeekV41RotaryTable.hpp"
#include "deepseek-v41/operators/tests/V41TestSupport.hpp"
#include "deepseek-v41/reference/V41Operators.hpp"

namespace corvane::v41test {

inline const DeepSeekV41Config& tinyConfig() {
    static const DeepSeekV41Config config = DeepSeekV41Config::fromDirectory(v41testing::goodArtifact().string());
    return config;
}

struct AttentionBlock {
    std::int64_t block = 0;
    std::string unit;
    DeepSeekV41AttentionGeometry geometry;
    DeepSeekV41RotaryTable table;
    DeepSeekV41AttentionWeights weights;

    explicit AttentionBlock(std::int64_t b)
        : block(b),
          unit(std::string(b < 10 ? "layers0" : "layers") + std::to_string(b)),
          geometry(DeepSeekV41AttentionGeometry::init(b, tinyConfig())),
          table(DeepSeekV41RotaryTable::forBlock(tinyConfig(), b, 256, false)),
          weights(makeWeights()) {}

    std::string name(const std::string& suffix) const { return "layers." + std::to_string(block) + "." + suffix; }
    const v41generator::PlannedPlain* plainIfPresent(const std::string& suffix) const {
        return tinyPlan().unit(unit).plain(name(suffix));
    }
    std::optional<tensor::array> optionalPlain(const std::string& suffix) const {
        if (plainIfPresent(suffix) == nullptr) return std::nullopt;
        return plainTensor(unit, name(suffix)).array;
    }
    std::optional<BlockFP8Weights> optionalMatrix(DeepSeekV41BlockMatrix m) const {
        if (tinyPlan().unit(unit).matrix(m) == nullptr) return std::nullopt;
        return weights_(m);
    }
    BlockFP8Weights weights_(DeepSeekV41BlockMatrix m) const { return v41test::weights(plannedMatrix(unit, m)); }
    // The seeded index key weight [index dim, head dim].
    Seeded indexKeyWeight() const {
        return seeded(static_cast<std::uint32_t>(700 + block),
                      {static_cast<int>(geometry.indexHeadDimension), static_cast<int>(geometry.headDimension)});
    }

    v41reference::Matrix referenceMatrix(DeepSeekV41BlockMatrix m) const {
        return referenceWeights(plannedMatrix(unit, m));
    }
    std::vector<double> vector(const std::string& suffix) const {
        return plainTensor(unit, name(suffix)).matrix.values;
    }

    // The same block for the float64 reference (wo_a as the bfloat16 matrix the operators read).
    v41reference::AttentionBlockReference reference() const {
        using M = DeepSeekV41BlockMatrix;
        v41reference::AttentionBlockReference r;
        r.heads = geometry.heads;
        r.headDimension = geometry.headDimension;
        r.windowSize = geometry.windowSize;
        r.outputGroups = geometry.outputGroups;
        r.epsilon = geometry.normEpsilon;
        r.frequencies = table.frequencies;
        r.queryDown = referenceMatrix(M::attentionQueryDown);
        r.queryUp = referenceMatrix(M::attentionQueryUp);
        r.keyValue = referenceMatrix(M::attentionKeyValue);
        r.outputDown = referenceMatrix(M::attentionOutputDown);
        for (double& v : r.outputDown.values) v = v41reference::roundToBF16(v);
        r.outputUp = referenceMatrix(M::attentionOutputUp);
        r.queryNorm = vector("attn.q_norm.weight");
        r.keyValueNorm = vector("attn.kv_norm.weight");
        r.sinks = vector("attn.attn_sink");
        return r;
    }

    DeepSeekV41AttentionWeights makeWeights() const {
        using M = DeepSeekV41BlockMatrix;
        DeepSeekV41AttentionWeights w{plainTensor(unit, name("attn.attn_sink")).array,
                                      weights_(M::attentionQueryDown),
                                      plainTensor(unit, name("attn.q_norm.weight")).array,
                                      weights_(M::attentionQueryUp),
                                      weights_(M::attentionKeyValue),
                                      plainTensor(unit, name("attn.kv_norm.weight")).array,
                                      DeepSeekV41FP8Linear::dequantize(weights_(M::attentionOutputDown)),
                                      weights_(M::attentionOutputUp),
                                      optionalPlain("attn.compressor.wkv.weight"),
                                      optionalPlain("attn.compressor.wgate.weight"),
                                      optionalPlain("attn.compressor.norm.weight"),
                                      std::nullopt,
                                      optionalPlain("attn.indexer.k_norm.weight"),
                                      optionalMatrix(M::indexerQueryUp),
                                      optionalPlain("attn.indexer.weights_proj.weight")};
        if (plainIfPresent("attn.indexer.wk.weight") != nullptr) w.indexerKey = indexKeyWeight().array;
        return w;
    }
};

// A weight of w's geometry on a 64 x 64 scale grid (codes 1.0, scales 1): one every V4.1 linear
// refuses.
inline BlockFP8Weights offGridCopy(const BlockFP8Weights& w) {
    const std::int64_t rows = w.outFeatures(), cols = w.inFeatures();
    return BlockFP8Weights::copying(
        std::vector<std::uint8_t>(static_cast<std::size_t>(rows * cols), 0x38),
        std::vector<std::uint8_t>(static_cast<std::size_t>(((rows + 63) / 64) * ((cols + 63) / 64)), 127), rows, cols,
        64, 64);
}

}  // namespace corvane::v41test
