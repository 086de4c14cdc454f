// The float64 reference's own reader of a DeepSeek V4 checkpoint folder ("config.json" and
// "model.safetensors"): the safetensors header is parsed here, and every value is decoded by its
// bits (F32, BF16, I64, E4M3 codes with E8M0 block scales, packed E2M1 codes with E8M0 group
// scales), sharing nothing with the array library or the checkpoint readers of the system. Tensor
// bytes are read when a tensor is asked for, so a large checkpoint is never held whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek-v4/reference/V4Reference.hpp"

namespace corvane::v4reference {

// A checkpoint the reference cannot read: the file and the rule it breaks.
class V4ReferenceCheckpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration values the reference model uses, under their "config.json" keys.
struct V4ReferenceConfig {
    std::int64_t hiddenSize = 0;          // "hidden_size"
    std::int64_t vocabularySize = 0;      // "vocab_size"
    std::int64_t layers = 0;              // "num_hidden_layers"
    std::int64_t hashLayers = 0;          // "num_hash_layers"
    std::int64_t heads = 0;               // "num_attention_heads"
    std::int64_t headDimension = 0;       // "head_dim"
    std::int64_t ropeDimension = 0;       // "qk_rope_head_dim"
    std::int64_t queryRank = 0;           // "q_lora_rank"
    std::int64_t outputGroups = 0;        // "o_groups"
    std::int64_t outputRank = 0;          // "o_lora_rank"
    std::int64_t window = 0;              // "sliding_window"
    std::vector<std::int64_t> ratios;     // "compress_ratios"
    std::int64_t indexHeads = 0;          // "index_n_heads"
    std::int64_t indexHeadDimension = 0;  // "index_head_dim"
    std::int64_t indexTopK = 0;           // "index_topk"
    std::int64_t experts = 0;             // "n_routed_experts"
    std::int64_t expertsPerToken = 0;     // "num_experts_per_tok"
    std::int64_t expertInner = 0;         // "moe_intermediate_size"
    bool normalizeWeights = true;         // "norm_topk_prob"
    double routingScale = 1;              // "routed_scaling_factor"
    double swiGLULimit = 0;               // "swiglu_limit"
    std::int64_t multiplicity = 0;        // "hc_mult"
    std::int64_t sinkhornIterations = 0;  // "hc_sinkhorn_iters"
    double hyperEpsilon = 0;              // "hc_eps"
    double normEpsilon = 0;               // "rms_norm_eps"
    double ropeTheta = 0;                 // "rope_theta"
    double compressionRopeTheta = 0;      // "compress_rope_theta"
    double ropeFactor = 1;                // "rope_scaling"."factor"
    double betaFast = 0;                  // "rope_scaling"."beta_fast"
    double betaSlow = 0;                  // "rope_scaling"."beta_slow"
    std::int64_t ropeOriginalLength = 0;  // "rope_scaling"."original_max_position_embeddings"
    std::int64_t maximumPositions = 0;    // "max_position_embeddings"
};

// Decodes a configuration document; throws V4ReferenceCheckpointError naming a missing or
// ill-typed key.
V4ReferenceConfig decodeV4ReferenceConfig(const std::string& text);

// One tensor of the safetensors header: its type, shape and byte range in the data section.
struct V4ReferenceTensorEntry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Decodes a safetensors header (the JSON text after the length) against the size of the data
// section that follows it: every entry's type is known, its byte count is its shape's, and its
// range lies inside the data. Throws V4ReferenceCheckpointError naming the tensor and rule.
std::map<std::string, V4ReferenceTensorEntry> decodeV4ReferenceHeader(const std::string& header,
                                                                      std::uint64_t dataBytes);

class V4ReferenceCheckpoint {
public:
    // Reads "config.json" and the header of "model.safetensors" in `folder`.
    explicit V4ReferenceCheckpoint(const std::string& folder);
    ~V4ReferenceCheckpoint();
    V4ReferenceCheckpoint(const V4ReferenceCheckpoint&) = delete;
    V4ReferenceCheckpoint& operator=(const V4ReferenceCheckpoint&) = delete;

    const V4ReferenceConfig& config() const { return config_; }
    bool has(const std::string& name) const { return entries_.count(name) != 0; }

    // A plain F32 or BF16 tensor as [rows, cols] (a vector is one row).
    Matrix plain(const std::string& name) const;
    std::vector<double> vector(const std::string& name) const { return plain(name).values; }
    // Rows [first, first + count) of a plain two-dimensional tensor.
    Matrix plainRows(const std::string& name, std::int64_t first, std::int64_t count) const;
    // "<base>.weight" E4M3 codes [rows, cols] times "<base>.scale" E8M0 [⌈rows/128⌉, ⌈cols/128⌉].
    Matrix blockFP8(const std::string& base) const;
    // "<base>.weight" E2M1 pairs [rows, cols/2] (the even column in the low nibble) times
    // "<base>.scale" E8M0 [rows, cols/32].
    Matrix mxfp4(const std::string& base) const;
    // An I64 [V, k] table as rows of ids.
    std::vector<std::vector<std::int64_t>> tokenTable(const std::string& name) const;

private:
    const V4ReferenceTensorEntry& entry(const std::string& name, const char* dtype, std::size_t rank) const;
    std::vector<std::uint8_t> bytes(const std::string& name, const V4ReferenceTensorEntry& entry, std::uint64_t offset,
                                    std::uint64_t count) const;

    // Reads at an offset of the file opened (and checked) as `descriptor_`, one at a time.
    void readAt(std::uint64_t offset, void* into, std::size_t count, const std::string& shortMessage) const;

    std::string path_;
    int descriptor_ = -1;
    mutable std::mutex fileLock_;
    mutable std::ifstream file_;
    std::uint64_t dataStart_ = 0;
    V4ReferenceConfig config_;
    std::map<std::string, V4ReferenceTensorEntry> entries_;
};

}  // namespace corvane::v4reference
