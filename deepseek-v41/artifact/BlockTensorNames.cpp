/*
 * Maps block families, tensors and expert projections to the strings used in folder, tensor and
 * container names, and back again. Two tables hold the tensor names: rawValue indexes them by
 * enumerator value and fromRaw scans them for the reverse, so one table serves both directions.
 * The engram lookup at the end is separate and searches the parts of an assembled table for a row.
 */
#include "deepseek-v41/artifact/BlockTensorNames.hpp"

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "model-weights/units/UnitNumber.hpp"

namespace corvane {

namespace {

// Position is the key: entry i must name the enumerator whose value is i. A swapped pair still
// compiles and silently exchanges two tensors, and an entry left out shifts those after it and
// leaves an empty name at the end.
constexpr std::array<std::string_view, deepSeekV41BlockMatrixCount> matrixRawValues{
    "attn.wq_a.weight",
    "attn.wq_b.weight",
    "attn.wkv.weight",
    "attn.wo_a.weight",
    "attn.wo_b.weight",
    "attn.indexer.wq_b.weight",
    "ffn.shared_experts.w1.weight",
    "ffn.shared_experts.w2.weight",
    "ffn.shared_experts.w3.weight",
    "engram.wkv.weight",
    "main_proj.weight",
};

// Follows the same positional rule as the matrices: "hc_attn_fn" is entry 14 because
// hyperAttentionFunction has value 14. A new enumerator needs its string at the same position and
// the header's count raised.
constexpr std::array<std::string_view, deepSeekV41BlockVectorCount> vectorRawValues{
    "attn.attn_sink",
    "attn.q_norm.weight",
    "attn.kv_norm.weight",
    "attn_norm.weight",
    "attn.compressor.norm.weight",
    "attn.compressor.wkv.weight",
    "attn.compressor.wgate.weight",
    "attn.indexer.wk.weight",
    "attn.indexer.k_norm.weight",
    "attn.indexer.weights_proj.weight",
    "ffn.gate.weight",
    "ffn.gate.bias",
    "ffn.gate.bias_vl",
    "ffn_norm.weight",
    "hc_attn_fn",
    "hc_attn_base",
    "hc_attn_scale",
    "hc_ffn_fn",
    "hc_ffn_base",
    "hc_ffn_scale",
    "engram.q_weight",
    "engram.k_weight",
    "main_norm.weight",
    "norm.weight",
    "markov_head.embed.weight",
    "markov_head.head.weight",
    "confidence_head.proj.weight",
};

// Relies on the enumerators running from 0 to N-1 without explicit values; a gap would put values
// into the list that name nothing.
template <typename Enum, std::size_t N>
constexpr std::array<Enum, N> enumerate() {
    std::array<Enum, N> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = static_cast<Enum>(i);
    return all;
}

template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<std::string_view, N>& raws, std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i) {
        // The whole string must match, case included, so the block prefix has to be removed first:
        // "attn_norm.weight" is found, "layers.3.attn_norm.weight" is not.
        if (raws[i] == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(DeepSeekV41BlockFamily family) {
    return family == DeepSeekV41BlockFamily::backbone ? "backbone" : "draft";
}

std::optional<std::pair<DeepSeekV41BlockFamily, std::int64_t>> parseBlockUnitID(std::string_view name) {
    if (const auto block = unitNumber(name, "layers")) return std::make_pair(DeepSeekV41BlockFamily::backbone, *block);
    if (const auto block = unitNumber(name, "mtp")) return std::make_pair(DeepSeekV41BlockFamily::draft, *block);
    return std::nullopt;
}

// The number is written without padding, so folder "layers07" parses to block 7 and its tensors
// begin with "layers.7.". The closing dot keeps block 1 from also matching the names of block 10.
std::string blockTensorPrefix(DeepSeekV41BlockFamily family, std::int64_t block) {
    return std::string(family == DeepSeekV41BlockFamily::backbone ? "layers." : "mtp.") + std::to_string(block) + ".";
}

const std::array<DeepSeekV41BlockMatrix, deepSeekV41BlockMatrixCount>& allDeepSeekV41BlockMatrices() {
    // Static storage keeps the returned reference valid after the call.
    static constexpr auto all = enumerate<DeepSeekV41BlockMatrix, deepSeekV41BlockMatrixCount>();
    return all;
}

std::string_view rawValue(DeepSeekV41BlockMatrix matrix) {
    // at() throws std::out_of_range for a value cast from outside the enum instead of reading past
    // the table.
    return matrixRawValues.at(static_cast<std::size_t>(matrix));
}

std::optional<DeepSeekV41BlockMatrix> blockMatrixFromRawValue(std::string_view raw) {
    return fromRaw<DeepSeekV41BlockMatrix>(matrixRawValues, raw);
}

const std::array<DeepSeekV41BlockVector, deepSeekV41BlockVectorCount>& allDeepSeekV41BlockVectors() {
    static constexpr auto all = enumerate<DeepSeekV41BlockVector, deepSeekV41BlockVectorCount>();
    return all;
}

std::string_view rawValue(DeepSeekV41BlockVector vector) {
    return vectorRawValues.at(static_cast<std::size_t>(vector));
}

std::optional<DeepSeekV41BlockVector> blockVectorFromRawValue(std::string_view raw) {
    return fromRaw<DeepSeekV41BlockVector>(vectorRawValues, raw);
}

std::string_view rawValue(DeepSeekV41ExpertProjection projection) {
    switch (projection) {
        case DeepSeekV41ExpertProjection::gate:
            return "w1";
        case DeepSeekV41ExpertProjection::down:
            return "w2";
        case DeepSeekV41ExpertProjection::up:
            return "w3";
    }
    return "w1";
}

DeepSeekV41ExpertProjection expertProjectionFromContainerName(std::string_view name) {
    for (DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
        // The dash and extension are part of the match: "a-w2.mxfp4tile" gives down, while
        // "aw2.mxfp4tile" matches no projection and reaches the throw.
        const std::string suffix = "-" + std::string(rawValue(projection)) + ".mxfp4tile";
        if (name.ends_with(suffix)) return projection;
    }
    throw v41::expertsError(std::string(name) + " is a tile container with no source tensor and no routed-expert " +
                            "projection in its name");
}

const DeepSeekV41EngramGeometry::Part* DeepSeekV41EngramGeometry::partContainingRow(std::uint64_t row) const {
    for (const Part& part : parts) {
        // The first comparison keeps the unsigned subtraction from wrapping, and subtracting
        // avoids a rowBase + rows sum that could overflow. With rowBase 100 and rows 50, row 149
        // gives 49 and matches, row 150 gives 50 and does not. The pointer refers into parts, so
        // it lasts only while that vector is unchanged.
        if (part.rowBase <= row && row - part.rowBase < part.rows) return &part;
    }
    return nullptr;
}

}  // namespace corvane
