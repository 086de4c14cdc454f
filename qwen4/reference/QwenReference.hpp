// An independent float64 reference of the plain Qwen MoE decoder ("qwen3_moe"): it reads the
// checkpoint folder itself (config.json, the index, safetensors shards), dequantises affine tensors
// itself (LSB-first codes, w = scale * q + bias) and computes in doubles with plain loops: RMS
// norms, non-traditional rotary embedding, grouped-query attention, top-k routing with ties to the
// higher expert index, SiLU experts. Nothing of the array library or of the model code is used, so
// a fault in either cannot hide in both.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::qwenreference {

struct Matrix {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double> values;  // row-major
};

class QwenReferenceModel {
public:
    // Throws std::runtime_error (or the platform's file and JSON errors) for what it cannot read.
    explicit QwenReferenceModel(const std::string& checkpointFolder);

    // The logits of the last token after the whole sequence.
    std::vector<double> lastLogits(const std::vector<std::int64_t>& tokens) const;
    // Greedy continuation: each step recomputes the whole sequence.
    std::vector<std::int64_t> greedyTokens(const std::vector<std::int64_t>& prompt, std::int64_t steps) const;

    std::int64_t vocabulary() const { return vocabulary_; }

private:
    struct Stored {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::vector<std::uint8_t> bytes;
    };
    const Stored& stored(const std::string& name) const;
    std::vector<double> plain(const std::string& name) const;
    // One matrix of an affine tensor (expert `expert` of a stack, or the only one).
    Matrix affine(const std::string& prefix, std::int64_t bits, std::int64_t groupSize, std::int64_t expert = -1) const;

    std::map<std::string, Stored> tensors_;
    std::int64_t hidden_ = 0, layers_ = 0, heads_ = 0, kvHeads_ = 0, headDim_ = 0, vocabulary_ = 0;
    std::int64_t intermediate_ = 0, experts_ = 0, topK_ = 0, groupSize_ = 64, bits_ = 4;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> overrides_;
    double eps_ = 1e-6, theta_ = 10000;
    bool normTopK_ = true;
};

}  // namespace corvane::qwenreference
